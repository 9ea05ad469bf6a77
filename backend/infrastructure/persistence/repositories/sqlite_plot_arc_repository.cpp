/*
 * Saves a novel's plot arc as one row plus one row per point, and rebuilds the arc from them. A
 * save deletes the stored arc of that novel and slug and inserts everything anew, numbering the
 * points in chapter order; loading follows that numbering. Loading and deleting look up the slug
 * "default" only, so an arc saved under another slug is not reached by them.
 */
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "domain/shared/clock.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultSlug = "default";

// NULL or a value that is not text reads as an empty string.
std::string string_or_empty(const Row& row, const char* column) {
  const auto& value = row[column];
  return value.is_string() ? value.get<std::string>() : "";
}

}  // namespace

SqlitePlotArcRepository::SqlitePlotArcRepository(DatabaseConnection& db) : db_(db) {}

void SqlitePlotArcRepository::save(const domain::PlotArc& arc) {
  const std::string stamp = domain::utcnow_iso();
  const std::string slug = arc.slug.empty() ? std::string(kDefaultSlug) : arc.slug;
  std::vector<domain::PlotPoint> points = arc.key_points;
  // The sort is stable so that points sharing a chapter keep the order the caller gave them, which
  // decides their ids and `sort_order`. It works on a copy, leaving `arc` untouched.
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
    return a.chapter_number() < b.chapter_number();
  });
  db_.with_connection([&](SqliteConnection& connection) {
    // The cascading key on plot_arc_id takes the arc's earlier points with it.
    connection.execute("DELETE FROM plot_arcs WHERE novel_id = ? AND slug = ?",
                       json::array({arc.novel_id.value(), slug}));
    connection.execute(
        "INSERT INTO plot_arcs (id, novel_id, slug, display_name, extensions, created_at, "
        "updated_at) "
        "VALUES (?, ?, ?, ?, '{}', ?, ?)",
        json::array({arc.id(), arc.novel_id.value(), slug, arc.display_name, stamp, stamp}));
    // Counts the points met so far in each chapter. For arc "a" with points in chapters 3, 3 and
    // 5, `nth` is 1, 2 and 1, which gives the ids "a-p-3", "a-p-3-2" and "a-p-5" with `sort_order`
    // 0, 1 and 2.
    std::map<int, int> seen_in_chapter;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& point = points[i];
      const int nth = ++seen_in_chapter[point.chapter_number()];
      std::string id = arc.id() + "-p-" + std::to_string(point.chapter_number());
      if (nth > 1) id += "-" + std::to_string(nth);
      connection.execute(
          "INSERT INTO plot_points (id, plot_arc_id, sort_order, chapter_number, point_type, "
          "description, tension) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          json::array({id, arc.id(), i, point.chapter_number(),
                       std::string(domain::to_text(point.point_type())), point.description(),
                       domain::tension_level_number(point.tension())}));
    }
  });
}

std::optional<domain::PlotArc> SqlitePlotArcRepository::get_by_novel_id(
    const domain::NovelId& novel_id) {
  const auto arc =
      db_.fetch_one("SELECT id, slug, display_name FROM plot_arcs WHERE novel_id = ? AND slug = ?",
                    json::array({novel_id.value(), kDefaultSlug}));
  if (!arc) return std::nullopt;
  const std::string arc_id = (*arc)["id"].get<std::string>();
  std::vector<domain::PlotPoint> points;
  for (const Row& row :
       db_.fetch_all("SELECT chapter_number, point_type, description, tension FROM plot_points "
                     "WHERE plot_arc_id = ? ORDER BY sort_order, chapter_number",
                     json::array({arc_id}))) {
    // `chapter_number` has to be a number, as get<int>() throws on NULL. The other columns are
    // lenient: text falls back to empty before conversion, and a tension that is not a number
    // counts as 5.
    points.emplace_back(row["chapter_number"].get<int>(),
                        domain::plot_point_type_from_text(string_or_empty(row, "point_type")),
                        string_or_empty(row, "description"),
                        domain::tension_level_from_number(
                            row["tension"].is_number() ? row["tension"].get<int>() : 5));
  }
  return domain::PlotArc(arc_id, novel_id, std::move(points), string_or_empty(*arc, "slug"),
                         string_or_empty(*arc, "display_name"));
}

void SqlitePlotArcRepository::delete_(const domain::NovelId& novel_id) {
  const auto arc = db_.fetch_one("SELECT id FROM plot_arcs WHERE novel_id = ? AND slug = ?",
                                 json::array({novel_id.value(), kDefaultSlug}));
  if (!arc) return;
  // Points go before their arc, so no point refers to a missing arc at any step, and both deletes
  // share one connection callback.
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute("DELETE FROM plot_points WHERE plot_arc_id = ?",
                       json::array({(*arc)["id"]}));
    connection.execute("DELETE FROM plot_arcs WHERE id = ?", json::array({(*arc)["id"]}));
  });
}

}  // namespace vellumor::persistence
