#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumor::persistence {

class DatabaseConnection;

// One novel's stored memory-engine row.
struct MemoryEngineRow {
  std::string state_json;  // "{}" when never written
  int last_updated_chapter = 0;
};

// The row of `memory_engine_state` per novel. Writes return once the writer
// has committed them, so a caller never reports a write that later failed.
//
// Thread safety: any thread; holds only the handle.
class MemoryEngineStateStore {
 public:
  // `db` must outlive the store.
  explicit MemoryEngineStateStore(DatabaseConnection& db) : db_(db) {}

  // The row with the highest chapter for the novel; nullopt when none.
  // Throws the database's errors.
  std::optional<MemoryEngineRow> load(std::string_view novel_id);
  // Inserts or replaces the novel's row, stamping `updated_at`. Throws the
  // writer's error; the stored row is then unchanged.
  void save(std::string_view novel_id, const std::string& state_json, int last_updated_chapter);
  // Writes the novel's row only while it is still `expected` (nullopt: the
  // novel has no row yet), in one statement, so two writers that read the
  // same row (two processes, two chapters) cannot overwrite each other's
  // learning. Returns false, writing nothing, when another writer changed the
  // row first. Throws the writer's error; the stored row is then unchanged.
  bool replace_if_unchanged(std::string_view novel_id,
                            const std::optional<MemoryEngineRow>& expected,
                            const std::string& state_json, int last_updated_chapter);
  // Deletes the novel's row; waits for the commit.
  void remove(std::string_view novel_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
