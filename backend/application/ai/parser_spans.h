#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The trace spans the structured-JSON loop leaves behind, handed to a sink so
// that the loop does not depend on how traces are stored. The sink that
// records into the AI trace turns `response` into response_hash /
// response_preview / response_full and `cleaned_text` into the metadata
// member cleaned_hash, and files the span under the current trace context.
namespace vellumor::ai {

inline constexpr char kParserNodeType[] = "parser";

struct ParserSpan {
  std::string phase;  // "error", "output_parsed", "schema_validated", "fallback_used"
  std::string node_type = kParserNodeType;
  std::optional<std::string> error;                // absent on success
  std::optional<nlohmann::ordered_json> response;  // the raw answer (a string) or the parsed object
  std::optional<std::string> cleaned_text;         // output_parsed: the cleaned answer
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();  // schema_model first
};

// Receives the spans of one or many loops, possibly from several threads at
// once; implementations synchronise themselves. Recording must never fail the
// loop: record() swallows its own failures.
class ParserSpanSink {
 public:
  virtual ~ParserSpanSink() = default;
  virtual void record(const ParserSpan& span) noexcept = 0;
};

}  // namespace vellumor::ai
