#include "infrastructure/llm_json/answer_cleaning.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::llm_json {

namespace {

// The end-of-turn and role markers of the chat templates in common use. All
// begin with "<", so a scan only stops there. A role header comes before the
// bare marker it begins with: the longest match wins.
constexpr std::string_view kTemplateTokens[] = {
    "<|im_start|>assistant\n",
    "<|im_start|>assistant",
    "<|im_start|>",
    "<|start_header_id|>assistant<|end_header_id|>\n\n",
    "<|start_header_id|>assistant<|end_header_id|>",
    "<|start_header_id|>",
    "<|end_header_id|>",
    "<|im_end|>",
    "<|endoftext|>",
    "<|end_of_text|>",
    "<|begin_of_text|>",
    "<|eot_id|>",
    "<|eom_id|>",
    "<|end|>",
    "<|assistant|>",
    "<|user|>",
    "<|system|>",
    "<|im_sep|>",
    "</s>",
    "<s>",
    "<eos>",
    "<bos>",
    "<end_of_turn>",
    "<start_of_turn>model\n",
    "<start_of_turn>",
    "<｜end▁of▁sentence｜>",
    "<｜begin▁of▁sentence｜>",
    "<｜Assistant｜>",
    "<｜User｜>",
};

constexpr std::array<std::string_view, 2> kThinkOpen = {"<think>", "<thinking>"};
constexpr std::array<std::string_view, 2> kThinkClose = {"</think>", "</thinking>"};

// The length of the token at `at`, 0 when none starts there.
std::size_t token_at(std::string_view text, std::size_t at) {
  for (std::string_view token : kTemplateTokens) {
    if (text.compare(at, token.size(), token) == 0) return token.size();
  }
  return 0;
}

// The first of `tags` at or after `from`: its position and length.
std::pair<std::size_t, std::size_t> find_first(std::string_view text,
                                               const std::array<std::string_view, 2>& tags,
                                               std::size_t from) {
  std::pair<std::size_t, std::size_t> best{std::string_view::npos, 0};
  for (std::string_view tag : tags) {
    const auto at = text.find(tag, from);
    if (at < best.first) best = {at, tag.size()};
  }
  return best;
}

std::string without_reasoning(std::string_view text) {
  // A closing tag before any opening one: the template opened the block, the
  // answer holds only its end.
  const auto first_open = find_first(text, kThinkOpen, 0);
  const auto first_close = find_first(text, kThinkClose, 0);
  std::size_t from = 0;
  if (first_close.first != std::string_view::npos && first_close.first < first_open.first) {
    from = first_close.first + first_close.second;
  }
  std::string out;
  out.reserve(text.size() - from);
  while (from < text.size()) {
    const auto open = find_first(text, kThinkOpen, from);
    if (open.first == std::string_view::npos) {
      out.append(text.substr(from));
      break;
    }
    const auto close = find_first(text, kThinkClose, open.first + open.second);
    if (close.first == std::string_view::npos) {
      // An unclosed block at the very start is all reasoning; elsewhere the
      // tag may be the author's own text.
      if (text::is_blank(out) && text::is_blank(text.substr(from, open.first - from))) {
        out.clear();
      } else {
        out.append(text.substr(from));
      }
      break;
    }
    out.append(text.substr(from, open.first - from));
    from = close.first + close.second;
  }
  return out;
}

// From the first line that holds more than blanks; a first line's own
// indentation stays.
std::string_view without_leading_blank_lines(std::string_view text) {
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const auto end = text.find('\n', line_start);
    const std::string_view line = text.substr(
        line_start, end == std::string_view::npos ? std::string_view::npos : end - line_start);
    if (!text::is_blank(line)) return text.substr(line_start);
    if (end == std::string_view::npos) return {};
    line_start = end + 1;
  }
  return {};
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

constexpr std::size_t kWrappingLineMaxChars = 80;

// "好的，下面是第1章正文：" — a model's reply to the request, not the text asked for.
bool is_preamble(std::string_view raw_line) {
  const std::string line = text::strip(raw_line);
  if (line.empty() || text::code_point_length(line) > kWrappingLineMaxChars) return false;
  const bool introduces = text::ends_with(line, "：") || text::ends_with(line, ":");
  if (starts_with_any(line, {"以下是", "下面是", "这是", "Here is", "Here's", "Below is"}))
    return introduces;
  if (!starts_with_any(line, {"好的", "好，", "好！", "当然", "没问题", "收到", "明白", "遵命",
                              "Sure", "Okay", "OK,"})) {
    return false;
  }
  // Without the colon only words that speak of the request itself: "当然，下面的人都不知道。" opens
  // a chapter.
  return introduces || text::contains_any(line, {"正文", "如下", "为您", "为你", "续写", "创作"});
}

constexpr std::string_view kEndMarkers[] = {"（本章完）", "(本章完)",     "【本章完】",
                                            "（全文完）", "（完）",       "(完)",
                                            "——本章完——", "—— 本章完 ——", "本章完"};

bool is_sign_off(std::string_view raw_line) {
  const std::string line = text::strip(raw_line);
  if (line.empty()) return true;
  if (text::code_point_length(line) > kWrappingLineMaxChars) return false;
  for (auto marker : kEndMarkers) {
    if (line == marker) return true;
  }
  if (line == "---" || line == "***" || line == "——") return true;
  if (starts_with_any(line, {"如需", "以上是", "以上就是", "Hope ", "I hope", "Let me know"}))
    return true;
  // These open a chapter's last line of prose as readily ("希望还在。", "如果你回来，我就等你。"):
  // a sign-off also speaks of the text or the request.
  return starts_with_any(line, {"希望", "如果需要", "如果你", "如果您", "需要我", "如有", "要不要",
                                "是否需要"}) &&
         text::contains_any(
             line, {"喜欢", "满意", "修改", "调整", "续写", "继续写", "接着写", "告诉我", "下一章",
                    "本章", "这一章", "章节", "帮您", "帮你", "为您", "为你"});
}

// The last line with an end marker followed only by sign-off words keeps
// what precedes the marker.
std::string_view before_end_marker(std::string_view line) {
  for (auto marker : kEndMarkers) {
    const auto at = line.rfind(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view after = line.substr(at + marker.size());
    if (text::is_blank(after) || is_sign_off(after)) return line.substr(0, at);
  }
  return line;
}

}  // namespace

bool is_preamble_line(std::string_view line) { return is_preamble(line); }

std::string strip_template_tokens(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (from < text.size()) {
    const auto at = text.find('<', from);
    if (at == std::string_view::npos) {
      out.append(text.substr(from));
      break;
    }
    out.append(text.substr(from, at - from));
    const std::size_t length = token_at(text, at);
    if (length == 0) out.push_back('<');
    from = at + (length == 0 ? 1 : length);
  }
  return out;
}

std::string clean_answer(std::string_view raw) {
  const std::string reasoned = without_reasoning(strip_template_tokens(raw));
  return text::rstrip(without_leading_blank_lines(reasoned));
}

std::string clean_prose_answer(std::string_view raw) {
  const std::string cleaned = clean_answer(raw);
  std::vector<std::string_view> lines = lines_of(cleaned);
  std::size_t first = 0;
  while (first < lines.size() && text::is_blank(lines[first])) ++first;
  if (first < lines.size() && is_preamble(lines[first])) ++first;
  std::size_t last = lines.size();  // one past
  while (last > first && is_sign_off(lines[last - 1])) --last;
  if (last > first) lines[last - 1] = before_end_marker(lines[last - 1]);
  while (last > first && text::is_blank(lines[last - 1])) --last;
  if (last <= first) return cleaned;  // all of it looked like wrapping: keep it
  std::string out;
  for (std::size_t index = first; index < last; ++index) {
    if (index > first) out.push_back('\n');
    out.append(lines[index]);
  }
  return text::rstrip(without_leading_blank_lines(out));
}

std::string StreamingAnswerCleaner::feed(std::string_view piece) {
  held_.append(piece);
  std::string out;
  std::size_t from = 0;
  while (from < held_.size()) {
    if (in_think_) {
      const auto close = find_first(held_, kThinkClose, from);
      if (close.first == std::string::npos) {
        // Keep only what may be the start of the closing tag.
        const std::size_t keep =
            std::min<std::size_t>(held_.size() - from, kThinkClose[1].size() - 1);
        held_.erase(0, held_.size() - keep);
        return leading(std::move(out));
      }
      in_think_ = false;
      from = close.first + close.second;
      continue;
    }
    const auto at = held_.find('<', from);
    if (at == std::string::npos) {
      out.append(held_, from, std::string::npos);
      break;
    }
    out.append(held_, from, at - from);
    const std::string_view rest = std::string_view(held_).substr(at);
    // A possible beginning of a (longer) token or tag: wait for more.
    bool may_become = false;
    for (std::string_view token : kTemplateTokens) {
      may_become = may_become || (token.size() > rest.size() && token.starts_with(rest));
    }
    for (std::string_view tag : kThinkOpen) {
      may_become = may_become || (tag.size() > rest.size() && tag.starts_with(rest));
    }
    if (may_become) {
      held_.erase(0, at);
      return leading(std::move(out));
    }
    if (const std::size_t length = token_at(held_, at)) {
      from = at + length;
      continue;
    }
    std::size_t think_length = 0;
    for (std::string_view tag : kThinkOpen) {
      if (rest.starts_with(tag)) think_length = tag.size();
    }
    if (think_length > 0) {
      in_think_ = true;
      from = at + think_length;
      continue;
    }
    out.push_back('<');
    from = at + 1;
  }
  held_.clear();
  return leading(std::move(out));
}

std::string StreamingAnswerCleaner::leading(std::string out) {
  if (started_) return out;
  lead_.append(out);
  const std::string_view text = without_leading_blank_lines(lead_);
  if (text.empty()) {
    // Only blank lines so far; a last line without its end may still be an indentation.
    const auto newline = lead_.rfind('\n');
    if (newline != std::string::npos) lead_.erase(0, newline + 1);
    return "";
  }
  started_ = true;
  std::string first(text);
  lead_.clear();
  return first;
}

std::string StreamingAnswerCleaner::finish() {
  std::string rest;
  rest.swap(held_);
  if (in_think_) rest.clear();
  std::string last = leading(strip_template_tokens(rest));
  return started_ ? last : "";
}

}  // namespace vellumor::llm_json
