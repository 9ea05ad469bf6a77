#pragma once

#include <nlohmann/json_fwd.hpp>

#include "domain/storyline/storyline.h"

namespace vellumor::persistence {

// A storyline as a plain map: id, novel_id, storyline_type, status, the
// estimated chapters, current_milestone_index and milestones. Name,
// description, progress, role, parent and weight are not part of it.
class StorylineMapper {
 public:
  static nlohmann::ordered_json to_dict(const domain::Storyline& storyline);
  // Throws std::invalid_argument "Missing required fields: ..." or
  // "Invalid storyline data format: ...".
  static domain::Storyline from_dict(const nlohmann::ordered_json& data);
};

}  // namespace vellumor::persistence
