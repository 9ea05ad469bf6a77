#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// A scene's point of view and the scale of its foreshadowing: the viewpoint
// should know least, must not read other present minds, and a weighty
// foreshadowing should bind to an event or the world.
namespace vellumor::engine::guardrails {

struct ViewpointViolation {
  std::string violation_type;  // "suboptimal_viewpoint", "weak_binding", "viewpoint_leak"
  double severity = 0.0;
  std::string description;
  std::string suggestion;

  std::string type_name() const;
};

struct ViewpointResult {
  double score = 1.0;
  std::vector<ViewpointViolation> violations;
};

class ViewpointGuardrail {
 public:
  // `scene_info`: "viewpoint_character", "characters_present",
  // "information_asymmetry"; `foreshadows`: maps with "description",
  // "emotional_weight", "binding_level" (null or a list).
  ViewpointResult check(std::string_view text, const nlohmann::json& scene_info,
                        const nlohmann::json& foreshadows = nullptr) const;
  // {"recommended", "reasoning", "alternatives"} for maps with "name",
  // "knowledge_level", "power_level", "involvement".
  nlohmann::ordered_json recommend_viewpoint(const nlohmann::json& characters,
                                             std::string_view key_event = {}) const;
};

}  // namespace vellumor::engine::guardrails
