/*
 * Implements the built-in steps that update the foreshadowing ledger, the vector metadata and the
 * snapshot JSON after a chapter delete. Each step returns without work when its store in the
 * context is null. The first two pass the shifting on to the ledger and to the vector renumbering
 * class. The snapshot step reads the novel's rows, lets a helper find the columns whose text
 * changes and writes back just those.
 */
#include "application/novels/chapter_renumber/chapter_renumber_extensions.h"

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/indexing/vector_chapter_renumbering.h"
#include "common/json/json_text.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application {

namespace {

auto& renumber_extensions_log() {
  static auto instance = logging::get_logger("application.novels.chapter_renumber");
  return instance;
}

bool renumber_text_is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

void ForeshadowRegistryChapterRenumberExtension::apply(const domain::ChapterRenumberSpec& spec,
                                                       const ChapterRenumberContext& context) {
  if (!context.foreshadowing_repository) return;
  context.foreshadowing_repository->change(
      domain::NovelId(spec.novel_id), [&](domain::ForeshadowingRegistry& registry) {
        registry.apply_chapter_renumber_after_chapter_deleted(spec);
      });
}

void VectorStoreChapterRenumberExtension::apply(const domain::ChapterRenumberSpec& spec,
                                                const ChapterRenumberContext& context) {
  if (!context.vector_store) return;
  // Captured by value below, so the source given to the renumbering shares ownership of the store.
  const auto store = context.vector_store;
  VectorChapterRenumbering([store] { return store; }, context.vector_collection_names_resolver)
      .on_chapter_deleted(spec.novel_id, static_cast<int>(spec.deleted_chapter_number));
}

std::map<std::string, std::string> renumbered_snapshot_columns(
    const std::string& snapshot_id, const std::map<std::string, std::string>& columns,
    const domain::ChapterRenumberSpec& spec, const std::set<std::string>& keys) {
  const std::vector<std::string_view> key_views(keys.begin(), keys.end());
  std::map<std::string, std::string> changed;
  for (const auto& [column, stored] : columns) {
    if (renumber_text_is_blank(stored)) continue;
    // With exceptions off, broken text gives a discarded value instead of a throw, so one bad
    // column does not stop the others. The ordered type keeps the stored key order, which the text
    // comparison below relies on.
    const auto parsed = nlohmann::ordered_json::parse(stored, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      VLOG_WARN(renumber_extensions_log(), "快照 {} 列 {} 非 JSON，跳过章号修正", snapshot_id,
                column);
      continue;
    }
    std::string rewritten = json_text::dump_unescaped(
        domain::renumber_chapter_integers_in_json(parsed, spec, key_views));
    // Compares text, not values: a column stored as {"a":1} comes out as {"a": 1} and counts as
    // changed even when no number moved.
    if (rewritten != stored) changed.emplace(column, std::move(rewritten));
  }
  return changed;
}

void SnapshotJsonChapterRenumberExtension::apply(const domain::ChapterRenumberSpec& spec,
                                                 const ChapterRenumberContext& context) {
  if (context.db == nullptr) return;
  const auto rows = context.db->fetch_all(
      "SELECT id, graph_state, foreshadow_state FROM novel_snapshots WHERE novel_id = ?",
      nlohmann::json::array({spec.novel_id}));
  for (const auto& row : rows) {
    const std::string id = row["id"].is_string() ? row["id"].get<std::string>() : "";
    std::map<std::string, std::string> columns;
    for (const char* column : kSnapshotChapterJsonColumns) {
      // A NULL column becomes empty text, which the helper skips as blank, so it is not
      // overwritten.
      columns[column] = row[column].is_string() ? row[column].get<std::string>() : "";
    }
    const auto changed = renumbered_snapshot_columns(id, columns, spec, context.snapshot_json_keys);
    if (changed.empty()) continue;
    std::string sql = "UPDATE novel_snapshots SET ";
    nlohmann::json params = nlohmann::json::array();
    // The placeholders and params must keep the same order, with the id last. When both columns
    // change, the map's sorting gives "SET foreshadow_state = ?, graph_state = ? WHERE id = ?".
    for (const auto& [column, text] : changed) {
      if (params.size() > 0) sql += ", ";
      sql += column + " = ?";  // a name from kSnapshotChapterJsonColumns, never from data
      params.push_back(text);
    }
    sql += " WHERE id = ?";
    params.push_back(id);
    context.db->execute(sql, params);
  }
}

}  // namespace vellumor::application
