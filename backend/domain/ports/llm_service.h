#pragma once

#include <functional>
#include <string_view>

#include "domain/ports/generation_config.h"
#include "domain/ports/generation_result.h"
#include "domain/ports/prompt.h"

namespace vellumor::domain {

// Receives the pieces of a streamed answer in order. Returning false asks the
// stream to stop: no further piece is delivered.
using TextSink = std::function<bool(std::string_view piece)>;

// Port to a language model. Calls block the calling thread until the answer is
// complete (or, for a stream, until the sink stops it); implementations say in
// their own comments which threads may share one instance.
class LLMService {
 public:
  virtual ~LLMService() = default;

  // Returns the whole answer. Throws std::runtime_error whose message says
  // what failed when the call fails or the answer is empty.
  virtual GenerationResult generate(const Prompt& prompt, const GenerationConfig& config) = 0;

  // Delivers the answer to `sink` piece by piece; concatenated in order the
  // pieces form the answer. Returns when the answer is complete or the sink
  // returned false. A failure throws std::runtime_error, possibly after some
  // pieces were delivered.
  virtual void stream_generate(const Prompt& prompt, const GenerationConfig& config,
                               const TextSink& sink) = 0;
};

}  // namespace vellumor::domain
