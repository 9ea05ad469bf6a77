#pragma once

#include <string>
#include <string_view>
#include <vector>

// Machine-sounding Chinese prose: templated step-by-step structures, surplus
// similes, rational analysis where emotion belongs, circuitous descriptions,
// plus the novelist surface audit.
namespace vellumor::engine::guardrails {

struct StyleViolation {
  std::string violation_type;  // "eight_legs", "number_metaphor", "over_rational", "detour",
                               // "novelist_surface"
  double severity = 0.0;
  std::string original_text;
  std::string suggestion;
  int line_number = 0;

  // The display name of the code, or the code itself.
  std::string type_name() const;
};

struct StyleResult {
  double score = 1.0;
  std::vector<StyleViolation> violations;
};

class LanguageStyleGuardrail {
 public:
  StyleResult check(std::string_view text) const;
  // A rewriting strategy for the violation's code.
  static std::string generate_replacement(const StyleViolation& violation);
};

}  // namespace vellumor::engine::guardrails
