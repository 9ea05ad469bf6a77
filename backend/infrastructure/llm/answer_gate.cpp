/*
 * Turns a model's raw output into an answer a caller may keep, or into an exception that says why
 * there is none. A whole answer is cleaned, then checked for its stop reason, for blankness and
 * for refusal wording. A stream is cleaned piece by piece and judged for blankness and refusal
 * once it ends, when the sink already has the text. GatedLLMService puts both paths around another
 * service.
 */
#include "infrastructure/llm/answer_gate.h"

#include <string>

#include "common/text/unicode.h"
#include "infrastructure/llm/answer_end.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/prose_continuation.h"
#include "infrastructure/llm/refusal_text.h"
#include "infrastructure/llm_json/answer_cleaning.h"

namespace vellumor::llm {

domain::GenerationConfig one_part(domain::GenerationConfig config) {
  config.continue_cut_prose = false;
  return config;
}

domain::GenerationResult accept_answer(domain::GenerationResult result) {
  std::string cleaned = llm_json::clean_answer(result.content);
  // Comes before the blank test so that an answer whose token limit went on reasoning, cleaned
  // down to nothing, is reported as cut off and not as empty.
  require_whole(result.finish_reason, cleaned);
  if (text::is_blank(cleaned)) throw EmptyAnswerError();
  if (reads_as_refusal(cleaned))
    throw AnswerRefusedError(AnswerRefusedError::Cause::kRefused, "", "");
  result.content = std::move(cleaned);
  return result;
}

void stream_accepted_answer(const std::function<void(const domain::TextSink&)>& run,
                            const domain::TextSink& sink) {
  llm_json::StreamingAnswerCleaner cleaner;
  std::string passed;  // what the sink got, for a failure that keeps it
  bool stopped = false;
  // Returns whether to go on: once the sink returns false, later pieces are dropped. An empty
  // piece never reaches the sink.
  auto pass = [&](std::string piece) {
    if (piece.empty() || stopped) return !stopped;
    passed += piece;
    if (!sink(piece)) stopped = true;
    return !stopped;
  };
  try {
    run([&](std::string_view piece) { return pass(cleaner.feed(piece)); });
  } catch (const RequestCancelled&) {
    throw;
  } catch (const StreamInterruptedError& error) {
    if (stopped) return;
    pass(cleaner.finish());
    if (const auto* refused = dynamic_cast<const AnswerRefusedError*>(&error)) {
      throw AnswerRefusedError(refused->cause(), refused->vendor_reason(), passed);
    }
    const auto* cut = dynamic_cast<const AnswerCutOffError*>(&error);
    // Any other interruption counts as a broken stream: without visible text it becomes
    // EmptyAnswerError, with text an AnswerCutOffError that holds it.
    const auto cause = cut ? cut->cause() : AnswerCutOffError::Cause::kStreamBroken;
    // An output limit spent on reasoning alone is still the limit, not an empty answer.
    const bool said_why = cause == AnswerCutOffError::Cause::kLengthLimit ||
                          cause == AnswerCutOffError::Cause::kPaused;
    if (text::is_blank(passed) && !said_why) throw EmptyAnswerError();
    throw AnswerCutOffError(cause, passed);
  }
  if (stopped) return;
  pass(cleaner.finish());
  if (stopped) return;
  if (text::is_blank(passed)) throw EmptyAnswerError();
  // The sink already showed it; the caller must not keep it as an answer.
  if (reads_as_refusal(passed))
    throw AnswerRefusedError(AnswerRefusedError::Cause::kRefused, "", "");
}

domain::GenerationResult GatedLLMService::generate(const domain::Prompt& prompt,
                                                   const domain::GenerationConfig& config) {
  // The helper gets this same service, so one_part() has to clear the flag: a part asked for with
  // it still set would come back to this branch.
  if (config.continue_cut_prose) return generate_continued_prose(*this, prompt, one_part(config));
  return accept_answer(inner_->generate(prompt, config));
}

void GatedLLMService::stream_generate(const domain::Prompt& prompt,
                                      const domain::GenerationConfig& config,
                                      const domain::TextSink& sink) {
  if (config.continue_cut_prose)
    return stream_continued_prose(*this, prompt, one_part(config), sink);
  stream_accepted_answer(
      [&](const domain::TextSink& raw) { inner_->stream_generate(prompt, config, raw); }, sink);
}

}  // namespace vellumor::llm
