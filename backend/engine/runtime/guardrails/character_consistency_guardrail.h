#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/character/character_mask.h"

// Compares a chapter with its characters' current masks: behaviour against
// the core belief, dialogue against the voice, wound triggers without a
// reflex, and profiles too thin to judge.
namespace vellumor::engine::guardrails {

// Masks in the caller's order; the keys are not read.
using MaskMap = std::vector<std::pair<std::string, CharacterMask>>;

struct ConsistencyViolation {
  std::string violation_type;  // "ooc", "voice_mismatch", "wound_trigger_miss", "thin_profile"
  std::string character_name;
  double severity = 0.0;
  std::string description;
  std::string suggestion;

  std::string type_name() const;
};

struct ConsistencyResult {
  double score = 1.0;
  std::vector<ConsistencyViolation> violations;
};

// Tells whether `text` breaks `taboo` for `character`. The built-in detector
// never finds a breach, so taboos count only as an editorial signal.
class TabooDetector {
 public:
  virtual ~TabooDetector() = default;
  virtual bool violates(std::string_view text, const CharacterMask& character,
                        std::string_view taboo) const;
};

class CharacterConsistencyGuardrail {
 public:
  // Null: the built-in detector.
  explicit CharacterConsistencyGuardrail(
      std::shared_ptr<const TabooDetector> taboo_detector = nullptr);

  ConsistencyResult check(std::string_view text, const MaskMap& character_masks) const;

 private:
  std::shared_ptr<const TabooDetector> taboo_detector_;
};

// Whether a wound trigger is present in `text` by its words or their
// synonyms (exposed for tests).
bool semantic_trigger_match(std::string_view trigger, std::string_view text);

}  // namespace vellumor::engine::guardrails
