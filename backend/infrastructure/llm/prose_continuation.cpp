/*
 * Finishes prose answers that stop midway by asking the model again and joining the parts. Both
 * entry points make one normal request; if it is cut off, they loop over continuation requests,
 * each built from all the text joined so far. A fresh ContinuationJoiner per round removes the
 * courtesy line and the repeated text at the seam. The streaming form passes pieces to the sink as
 * soon as the joiner lets them go, the other collects them into one result. A joiner must be fed
 * first and finished last, or text it still holds is lost.
 */
#include "infrastructure/llm/prose_continuation.h"

#include <optional>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm_json/answer_cleaning.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

namespace {

// A repeated end shorter than this is as likely the prose's own words.
constexpr std::size_t kMinOverlapChars = 3;
// A first line longer than this is prose, never a courtesy line.
constexpr std::size_t kOpeningLineMaxChars = 80;

auto continuation_log() {
  static auto instance = logging::get_logger("llm.continuation");
  return instance;
}

// "接着上文：", "（续）": the openings a model puts before a continuation,
// besides the courtesy lines every prose answer may carry.
bool is_continuation_opening(std::string_view raw_line) {
  const std::string line = text::strip(raw_line);
  if (line.empty() || text::code_point_length(line) > kOpeningLineMaxChars) return false;
  if (llm_json::is_preamble_line(line)) return true;
  if (line == "（续）" || line == "(续)" || line == "【续】" || line == kContinuationMarker)
    return true;
  // An opener word alone proves nothing, as prose can start with it too. "接着写：" is dropped for its
  // colon, while "接着他推开门。" stays.
  const bool introduces = text::ends_with(line, "：") || text::ends_with(line, ":");
  for (const char* opener :
       {"接着", "继续", "续写", "接上文", "承接上文", "下面继续", "以下继续"}) {
    if (text::starts_with(line, opener)) return introduces;
  }
  return false;
}

// Drops whole blank lines but keeps the indentation of the first line with text. Blanks without a
// newline after them stay, since they may be the start of such an indentation.
std::string without_leading_blank_lines(std::string text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos ||
        !text::is_blank(std::string_view(text).substr(start, end - start)))
      break;
    start = end + 1;
  }
  return text.substr(start);
}

// The length in bytes of the longest start of `text` that `tail` ends with,
// if it is long enough to be a repetition rather than a coincidence.
std::size_t overlap_of(std::string_view tail, std::string_view text) {
  for (std::size_t length = std::min(tail.size(), text.size()); length > 0; --length) {
    if (!tail.ends_with(text.substr(0, length))) continue;
    // The first match is the longest, so if it is below three characters the shorter ones are too
    // and the search can end.
    return text::code_point_length(text.substr(0, length)) >= kMinOverlapChars ? length : 0;
  }
  return 0;
}

}  // namespace

domain::Prompt continuation_prompt(const domain::Prompt& original, std::string_view written) {
  const std::string stripped = text::rstrip(written);
  // The count covers the whole text, though the request shows just its end: 700 characters are
  // announced as 700, followed by "……" and the last 600. Up to 600 are shown in full.
  const std::size_t chars = text::code_point_length(stripped);
  std::string user = original.user();
  user += "\n\n";
  user += kContinuationMarker;
  user += "\n上面要求的正文已经写了约 " + std::to_string(chars) +
          " 字，但在中途断开了。已写部分的结尾是：\n";
  user += chars > kContinuationTailChars ? "……" + text::tail(stripped, kContinuationTailChars)
                                         : stripped;
  user +=
      "\n\n请从已写部分的最后一个字之后直接接着写，把本次要求的正文写完："
      "不要重复已写的内容，不要加标题、说明或客套话，只输出接续的正文。";
  return domain::Prompt(original.system(), std::move(user));
}

// Trailing blanks are removed as in continuation_prompt, so the overlap is sought against the same
// ending the model was shown.
ContinuationJoiner::ContinuationJoiner(std::string_view written)
    : tail_(text::tail(text::rstrip(written), kContinuationTailChars)) {}

std::string ContinuationJoiner::feed(std::string_view piece) {
  if (joined_) return std::string(piece);
  held_.append(piece);
  return release(/*ended=*/false);
}

std::string ContinuationJoiner::finish() {
  if (joined_) return "";
  return release(/*ended=*/true);
}

std::string ContinuationJoiner::release(bool ended) {
  if (!opening_read_) {
    const auto line_end = held_.find('\n');
    // The first line can be judged once it is complete, the stream has ended, or it has grown past
    // 80 characters and no longer needs waiting for.
    const bool line_known = ended || line_end != std::string::npos ||
                            text::code_point_length(held_) > kOpeningLineMaxChars;
    if (!line_known) return "";
    opening_read_ = true;
    if (is_continuation_opening(std::string_view(held_).substr(0, line_end))) {
      // Without a newline the whole held text was the opening, so nothing remains of it.
      held_ = line_end == std::string::npos ? "" : held_.substr(line_end + 1);
    }
  }
  // Repeated on each call until the seam is decided, because more blank lines may arrive in later
  // pieces.
  held_ = without_leading_blank_lines(std::move(held_));
  if (!ended && (held_.empty() || text::is_blank(held_))) return "";
  // While what came could still be the start of a longer repetition of the
  // text's end, it stays held.
  if (!ended && tail_.find(held_) != std::string::npos) return "";
  joined_ = true;
  // With a tail ending in "推开了门", the piece "推开" is held because the tail contains it. After "了门，"
  // the held "推开了门，" no longer occurs there, the four repeated characters are cut and "，" goes
  // out.
  std::string out = held_.substr(overlap_of(tail_, held_));
  held_.clear();
  return out;
}

void stream_continued_prose(domain::LLMService& once, const domain::Prompt& prompt,
                            const domain::GenerationConfig& config, const domain::TextSink& sink) {
  std::string written;
  bool stopped = false;
  // Shared by all rounds. `written` grows by what is handed to the sink, so the next request and
  // the final error match what the caller received. Empty pieces, which the joiner returns while
  // holding back, do not reach the sink.
  auto pass = [&](std::string_view piece) {
    if (stopped) return false;
    if (piece.empty()) return true;
    written.append(piece);
    if (!sink(piece)) stopped = true;
    return !stopped;
  };
  auto cause = AnswerCutOffError::Cause::kLengthLimit;
  try {
    // Errors other than a cut-off leave the function from here: without a cut answer there is
    // nothing to continue.
    once.stream_generate(prompt, config, pass);
    return;
  } catch (const AnswerCutOffError& cut) {
    if (stopped) return;
    cause = cut.cause();
  }
  for (int round = 1; round <= kMaxProseContinuations; ++round) {
    VLOG_INFO(continuation_log(), "回答中途停止（{}），第 {}/{} 次接续，已写 {} 字",
              cause == AnswerCutOffError::Cause::kLengthLimit ? "长度上限" : "连接断开", round,
              kMaxProseContinuations, text::code_point_length(written));
    ContinuationJoiner joiner(written);
    try {
      once.stream_generate(continuation_prompt(prompt, written), config,
                           [&](std::string_view piece) { return pass(joiner.feed(piece)); });
      // A short continuation may still be held entirely, so it has to be flushed before returning.
      if (!stopped) pass(joiner.finish());
      return;
    } catch (const RequestCancelled&) {
      throw;
    } catch (const AnswerCutOffError& cut) {
      if (stopped) return;
      // Flushed before the next round, whose joiner and request are built from `written`.
      pass(joiner.finish());
      cause = cut.cause();
    } catch (const AnswerRefusedError& refused) {
      // A continuation refused or stopped by the policy ends the answer as such.
      if (stopped) return;
      pass(joiner.finish());
      // Thrown anew so that the error carries the joined text of all parts instead of this part's
      // alone.
      throw AnswerRefusedError(refused.cause(), refused.vendor_reason(), written);
    } catch (const std::exception& error) {
      // The continuation itself failed: what was written stays cut off.
      if (stopped) return;
      VLOG_WARN(continuation_log(), "接续失败，回答按未写完处理: {}", error.what());
      break;
    }
  }
  // Reached when the rounds are used up, after at most 1 + 2 = 3 requests, or when a continuation
  // failed. `cause` is that of the latest cut-off.
  throw AnswerCutOffError(cause, written);
}

domain::GenerationResult generate_continued_prose(domain::LLMService& once,
                                                  const domain::Prompt& prompt,
                                                  const domain::GenerationConfig& config) {
  std::string written;
  auto cause = AnswerCutOffError::Cause::kLengthLimit;
  try {
    return once.generate(prompt, config);
  } catch (const AnswerCutOffError& cut) {
    written = cut.partial_text();
    cause = cut.cause();
  }
  for (int round = 1; round <= kMaxProseContinuations; ++round) {
    VLOG_INFO(continuation_log(), "回答中途停止，第 {}/{} 次接续，已写 {} 字", round,
              kMaxProseContinuations, text::code_point_length(written));
    ContinuationJoiner joiner(written);
    try {
      domain::GenerationResult part = once.generate(continuation_prompt(prompt, written), config);
      // The part is already complete, so feed and finish run back to back; together they yield its
      // text without the seam.
      written += joiner.feed(part.content);
      written += joiner.finish();
      // Just the content is replaced; everything else in the result describes the last part.
      part.content = std::move(written);
      return part;
    } catch (const RequestCancelled&) {
      throw;
    } catch (const AnswerCutOffError& cut) {
      written += joiner.feed(cut.partial_text());
      written += joiner.finish();
      cause = cut.cause();
    } catch (const AnswerRefusedError& refused) {
      written += joiner.feed(refused.partial_text());
      written += joiner.finish();
      throw AnswerRefusedError(refused.cause(), refused.vendor_reason(), written);
    } catch (const std::exception& error) {
      VLOG_WARN(continuation_log(), "接续失败，回答按未写完处理: {}", error.what());
      break;
    }
  }
  throw AnswerCutOffError(cause, written);
}

}  // namespace vellumor::llm
