#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/ports/conflict_detector.h"

namespace vellumor::application::chapter_craft {

// Rule-based detection of outline actions that contradict an entity's
// stored magic element or weapon (keyword tables, no model call).
//
// Thread safety: stateless; one instance may serve every caller.
class ConflictDetectionService final : public ports::ConflictDetector {
 public:
  std::vector<GhostAnnotation> detect(
      const std::string& outline, const nlohmann::json& entity_states,
      const std::vector<std::pair<std::string, std::string>>& name_to_id,
      const nlohmann::json* scene_analysis = nullptr) const override;
};

}  // namespace vellumor::application::chapter_craft
