#pragma once

#include <string>
#include <string_view>
#include <vector>

// Judges the characters' names, not the prose: over-used surnames, modern
// given-name characters in a period setting, two-character names that a
// compound surname would make memorable; and suggests names.
namespace vellumor::engine::guardrails {

struct NamingViolation {
  std::string violation_type;  // "cliche_surname", "era_mismatch", "missing_compound_surname"
  double severity = 0.0;
  std::string character_name;
  std::string suggestion;

  std::string type_name() const;
};

struct NamingResult {
  double score = 1.0;
  std::vector<NamingViolation> violations;
};

class NamingGuardrail {
 public:
  // `era`: "ancient", "modern" or "mixed".
  NamingResult check(const std::vector<std::string>& character_names,
                     std::string_view era = "ancient") const;
  // Five names drawn from the process-wide random source.
  std::vector<std::string> suggest_name(std::string_view era = "ancient",
                                        std::string_view gender = "男") const;
};

}  // namespace vellumor::engine::guardrails
