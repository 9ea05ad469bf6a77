#pragma once

#include <functional>
#include <memory>

#include "domain/ports/llm_service.h"

// What every model answer passes before a caller reads it: a cut-off answer
// (token limit, broken stream) is a failure that keeps what arrived, so is an
// answer refused or stopped by the vendor's content policy, the answer is
// cleaned of template tokens and reasoning, an answer left without text is a
// failure, and a short answer that reads as a refusal (refusal_text.h) is one. The failures'
// messages are the author's, in Chinese (AnswerCutOffError, EmptyAnswerError). Prose asked with
// continue_cut_prose is continued where it stopped (prose_continuation.h).
namespace vellumor::llm {

// The whole answer, cleaned. Throws AnswerCutOffError for a length stop and
// EmptyAnswerError when nothing is left.
domain::GenerationResult accept_answer(domain::GenerationResult result);

// Runs a streamed call (`run` hands the model's pieces to the sink it gets)
// and passes its cleaned pieces to `sink`. A stream broken after text throws
// AnswerCutOffError with the cleaned text that arrived; a stream that ended
// without text to pass on throws EmptyAnswerError. A sink that stops the
// stream ends it quietly.
void stream_accepted_answer(const std::function<void(const domain::TextSink&)>& run,
                            const domain::TextSink& sink);

// The settings of one part of a prose answer that is continued when cut off:
// the same, without asking for continuations again.
domain::GenerationConfig one_part(domain::GenerationConfig config);

// A model service whose answers pass the gate: for services built outside the
// process-wide door (a chosen profile's own provider).
class GatedLLMService final : public domain::LLMService {
 public:
  explicit GatedLLMService(std::shared_ptr<domain::LLMService> inner) : inner_(std::move(inner)) {}

  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override;
  void stream_generate(const domain::Prompt& prompt, const domain::GenerationConfig& config,
                       const domain::TextSink& sink) override;

 private:
  std::shared_ptr<domain::LLMService> inner_;
};

}  // namespace vellumor::llm
