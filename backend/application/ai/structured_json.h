#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ai/parser_spans.h"
#include "application/ai/structured_output.h"
#include "domain/ports/generation_config.h"
#include "domain/ports/llm_service.h"
#include "domain/ports/prompt.h"

// The structured-JSON generation loop: call the model, clean and parse the
// answer, check it against a contract schema, and on failure call again with
// the problems fed back to the model, within LLM_MAX_TOTAL_ATTEMPTS calls.
// It returns a valid instance or nothing; bad output never throws.
//
// Blocks the calling thread for the model calls and the waits between them
// (at most 4.5 s of waiting). Keeps no state between invocations; any number
// may run at once on different threads.
namespace vellumor::ai {

struct StructuredJsonOptions {
  // Retries after the first call; below 0 counts as 0, and the calls never
  // exceed LLM_MAX_TOTAL_ATTEMPTS.
  int max_retries = DEFAULT_MAX_RETRIES;
  // Receives the parser spans; nullptr: the AI trace of the calling thread
  // (trace_parser_span_sink()). Must outlive the call.
  ParserSpanSink* spans = nullptr;
  // Waits before retrying a failed call; empty: sleep the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Checks a parsed object; returns the error texts, empty when it is valid.
using ObjectCheck = std::function<std::vector<std::string>(const nlohmann::ordered_json& object)>;

// The loop over an erased check: returns the first object the check accepts,
// or nothing. `schema_name` goes into every span's metadata.
std::optional<nlohmann::ordered_json> structured_json_generate_object(
    domain::LLMService& service, const domain::Prompt& prompt,
    const domain::GenerationConfig& config, std::string_view schema_name, const ObjectCheck& check,
    const StructuredJsonOptions& options = {});

// The loop for a contract schema (see structured_output.h). `config` goes to
// every call unchanged, response format included.
template <class Schema>
std::optional<Schema> structured_json_generate(domain::LLMService& service,
                                               const domain::Prompt& prompt,
                                               const domain::GenerationConfig& config,
                                               const StructuredJsonOptions& options = {}) {
  std::optional<Schema> instance;
  const ObjectCheck check = [&instance](const nlohmann::ordered_json& object) {
    SchemaCheck<Schema> result = validate_json_schema<Schema>(object);
    instance = std::move(result.instance);
    return std::move(result.errors);
  };
  if (!structured_json_generate_object(service, prompt, config, Schema::kSchemaName, check,
                                       options)) {
    return std::nullopt;
  }
  return instance;
}

// Whether the text of a failed model call names a passing condition (rate
// limits, time-outs, overload, the statuses 429, 500, 502, 503, 504, 529 after
// a space). Not a rate limit the model client already waited out or could not
// (its wording), nor a spent quota.
bool is_retryable_llm_error(std::string_view failure_text);

// Wait after the failed call with zero-based index `failed_call_index`:
// min(1.5 s * 2^index, 8 s).
std::chrono::milliseconds retry_delay(int failed_call_index);

// The note appended to the user text of a repeated call, listing the first
// eight errors.
std::string structured_feedback_note(const std::vector<std::string>& errors);

}  // namespace vellumor::ai
