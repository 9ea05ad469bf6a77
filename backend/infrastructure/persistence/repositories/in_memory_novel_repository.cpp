/*
 * Stores whole novels by value in a hash map and keeps their ids in a separate vector, because the
 * map has no order of its own. Saving and deleting keep the two in step, and listings walk the
 * vector and look each id up in the map. Reads hand out copies, so a caller's edits reach the
 * store only through save or patch.
 */
#include "infrastructure/persistence/repositories/in_memory_novel_repository.h"

#include <algorithm>
#include <stdexcept>

#include "infrastructure/persistence/repositories/novel_mapper.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"

namespace vellumor::persistence {

void InMemoryNovelRepository::save(const domain::Novel& novel) {
  const std::string& id = novel.novel_id.value();
  auto [it, inserted] = novels_.insert_or_assign(id, novel);
  if (inserted) order_.push_back(id);
}

void InMemoryNovelRepository::patch(const domain::NovelId& novel_id,
                                    const nlohmann::ordered_json& fields) {
  if (fields.is_null() || fields.empty()) return;
  if (!fields.is_object()) throw std::invalid_argument("novel patch fields must be a map");
  // All names are checked before the lookup and the first change, so one unknown column throws
  // even for an unknown id and no patch is half applied.
  for (const auto& [column, value] : fields.items()) {
    if (!is_novel_patch_column(column)) {
      throw std::invalid_argument(SqliteNovelRepository::kUnknownColumn + column);
    }
  }
  auto it = novels_.find(novel_id.value());
  if (it == novels_.end()) return;
  // The same road as a stored row: the novel's columns, the patched values as
  // the database would hold them, and back.
  nlohmann::json row = novel_to_row(it->second, "");
  for (const auto& [column, value] : fields.items()) row[column] = novel_patch_value(value);
  domain::Novel patched = novel_from_row(row);
  // Stage, chapters and checkpoint head come from the stored novel, not the row. The chapters are
  // moved out only after novel_from_row has returned, so a conversion that throws leaves the
  // stored novel whole.
  patched.stage = it->second.stage;
  patched.chapters = std::move(it->second.chapters);
  patched.set_checkpoint_head(it->second.get_checkpoint_head());
  it->second = std::move(patched);
}

std::optional<domain::Novel> InMemoryNovelRepository::get_by_id(const domain::NovelId& novel_id) {
  auto it = novels_.find(novel_id.value());
  if (it == novels_.end()) return std::nullopt;
  return it->second;
}

std::vector<domain::Novel> InMemoryNovelRepository::list_all() {
  std::vector<domain::Novel> novels;
  novels.reserve(order_.size());
  for (const std::string& id : order_) novels.push_back(novels_.at(id));
  return novels;
}

std::vector<domain::Novel> InMemoryNovelRepository::find_by_autopilot_status(
    domain::AutopilotStatus status) {
  std::vector<domain::Novel> novels;
  for (const std::string& id : order_) {
    const domain::Novel& novel = novels_.at(id);
    if (novel.autopilot_status == status) novels.push_back(novel);
  }
  return novels;
}

void InMemoryNovelRepository::delete_(const domain::NovelId& novel_id) {
  if (novels_.erase(novel_id.value()) == 0) return;
  // The ids in order_ match the map's keys one to one, so the find succeeds; erasing end() would
  // be undefined.
  order_.erase(std::find(order_.begin(), order_.end(), novel_id.value()));
}

bool InMemoryNovelRepository::exists(const domain::NovelId& novel_id) {
  return novels_.count(novel_id.value()) > 0;
}

}  // namespace vellumor::persistence
