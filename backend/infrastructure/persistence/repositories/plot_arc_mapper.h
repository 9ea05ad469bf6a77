#pragma once

#include <nlohmann/json_fwd.hpp>

#include "domain/tension/plot_arc.h"

namespace vellumor::persistence {

// The plot-arc map: id, novel_id, slug, display_name and key_points (each with
// chapter_number, point_type, description, tension), the same shape the
// cross-process runtime publishes for a novel.
class PlotArcMapper {
 public:
  static nlohmann::ordered_json to_dict(const domain::PlotArc& arc);
  // Throws std::invalid_argument "Missing required fields: ..." or
  // "Invalid plot arc data format: ...".
  static domain::PlotArc from_dict(const nlohmann::ordered_json& data);
};

}  // namespace vellumor::persistence
