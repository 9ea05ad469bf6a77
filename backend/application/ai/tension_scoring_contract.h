#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "application/ai/json_contracts.h"
#include "common/schema/schema.h"
#include "domain/tension/tension_dimensions.h"

// The JSON contract of a chapter's tension scores: three scores 0..100 with a
// one-line justification each. Members the model adds (a composite score, for
// one) are ignored: the composite is computed here, never taken from it.
namespace vellumor::ai {

struct TensionScoringLlmPayload {
  static constexpr std::string_view kSchemaName = "TensionScoringLlmPayload";

  double plot_tension = 0;
  double emotional_tension = 0;
  double pacing_tension = 0;
  std::string plot_justification;       // at most 500 characters
  std::string emotional_justification;  // at most 500 characters
  std::string pacing_justification;     // at most 500 characters

  // Each given score goes through coerce_to_float before it is checked.
  static const schema::Schema& schema();
  // The JSON Schema of schema(), with the descriptions of the three scores.
  static const nlohmann::ordered_json& json_schema();
  static SchemaValidation<TensionScoringLlmPayload> validate(const nlohmann::ordered_json& object);
  static TensionScoringLlmPayload from_validated(const nlohmann::ordered_json& value);
};

// The loose reading of a score: a number (true / false as 1 / 0) as itself; a
// text trimmed, "" as 0, a whole number text (also "inf", "nan") as that
// number, else its first digit run (any script, optional fraction) clamped to
// 0..100, else 50; any other value unchanged (so that it fails the check).
nlohmann::ordered_json coerce_to_float(const nlohmann::ordered_json& value);

ContractParse<TensionScoringLlmPayload> parse_tension_scoring_llm_response(std::string_view raw);

// The domain scores: each clamped to 0..100, the composite 0.4 plot + 0.3
// emotional + 0.3 pacing to one decimal.
domain::TensionDimensions tension_scoring_payload_to_domain(
    const TensionScoringLlmPayload& payload);

// {"type": "json_schema", "json_schema": {"name": "tension_scoring",
// "description", "schema", "strict": true}}: the response format the tension
// scoring passes in its generation settings.
nlohmann::ordered_json tension_scoring_response_format();

// Function-tool description "submit_tension_scoring".
nlohmann::ordered_json tension_scoring_openai_function_tool();

}  // namespace vellumor::ai
