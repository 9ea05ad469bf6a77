#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/chapter_craft/dtos/ghost_annotation.h"

namespace vellumor::application::ports {

// Compares a chapter outline with the stored settings of the story's
// entities. The chapter workflow calls it after generating a chapter and
// carries its annotations in the chapter's GenerationResult.
class ConflictDetector {
 public:
  virtual ~ConflictDetector() = default;
  // `entity_states`: entity id -> attribute map (characters: the bible
  // attributes plus a derived `magic_type`); `name_to_id`: entity name ->
  // id, in the order names are tried; `scene_analysis` is accepted and not
  // used. Annotations in the order they were made. Never throws.
  virtual std::vector<chapter_craft::GhostAnnotation> detect(
      const std::string& outline, const nlohmann::json& entity_states,
      const std::vector<std::pair<std::string, std::string>>& name_to_id,
      const nlohmann::json* scene_analysis = nullptr) const = 0;
};

}  // namespace vellumor::application::ports
