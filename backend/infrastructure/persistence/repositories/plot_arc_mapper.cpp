/*
 * Converts a plot arc to an ordered JSON map and back. Point types travel as texts and tension
 * levels as numbers, each through a pair of domain conversions, so both directions must stay in
 * step when a key changes.
 */
#include "infrastructure/persistence/repositories/plot_arc_mapper.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "domain/shared/record_fields.h"

namespace vellumor::persistence {
namespace {

using nlohmann::ordered_json;
namespace fields = domain::record_fields;

}  // namespace

ordered_json PlotArcMapper::to_dict(const domain::PlotArc& arc) {
  ordered_json points = ordered_json::array();
  for (const auto& point : arc.key_points) {
    points.push_back({{"chapter_number", point.chapter_number()},
                      {"point_type", domain::to_text(point.point_type())},
                      {"description", point.description()},
                      {"tension", domain::tension_level_number(point.tension())}});
  }
  // An empty slug is written as "default", so an arc saved without one comes back with that slug.
  return {{"id", arc.id()},
          {"novel_id", arc.novel_id.value()},
          {"slug", arc.slug.empty() ? "default" : arc.slug},
          {"display_name", arc.display_name},
          {"key_points", std::move(points)}};
}

domain::PlotArc PlotArcMapper::from_dict(const ordered_json& data) {
  try {
    // Slug and display_name are not demanded, so a map lacking them is not refused here.
    fields::require(data, {"id", "novel_id", "key_points"});
    std::vector<domain::PlotPoint> points;
    for (const auto& item : data.at("key_points")) {
      fields::require(item, {"chapter_number", "point_type", "description", "tension"});
      points.emplace_back(fields::integer(item, "chapter_number", 0),
                          domain::plot_point_type_from_text(fields::text(item, "point_type")),
                          fields::text(item, "description"),
                          domain::tension_level_from_number(fields::integer(item, "tension", 0)));
    }
    return domain::PlotArc(fields::text(data, "id"),
                           domain::NovelId(fields::text(data, "novel_id")), std::move(points),
                           fields::text(data, "slug"), fields::text(data, "display_name"));
  } catch (const std::invalid_argument&) {
    fields::rethrow_as_damaged("情节弧");
  }
}

}  // namespace vellumor::persistence
