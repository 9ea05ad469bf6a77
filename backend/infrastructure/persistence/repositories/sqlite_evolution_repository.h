#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/evolution/evolution_model.h"

namespace vellumor::persistence {

class DatabaseConnection;
class StatementExecutor;

// Chapter evolution snapshots per novel, branch and chapter, with the log of
// every action and the table of conflicts. Writes are routed; each operation's
// statements form one transaction block (one batch off the writer), so a
// snapshot, its actions and its conflicts land together.
//
// Thread safety: any thread; holds only the handle.
class SqliteEvolutionRepository {
 public:
  using Snapshot = domain::evolution::ChapterEvolutionSnapshot;
  using Document = domain::evolution::Document;

  // `db` must outlive the repository.
  explicit SqliteEvolutionRepository(DatabaseConnection& db);

  // Upserts the snapshot (place, schema version and created_at stay), logs
  // actions not yet logged and inserts its conflicts. A conflict without an
  // id gets one derived from the snapshot, its place in the list and its
  // content, so saving again does not duplicate it.
  void save(const Snapshot& snapshot);
  // A chapter's new build: every non-stale snapshot of its chapter and later
  // ones becomes stale and the snapshot is saved, in one transaction that has
  // committed when the call returns (a failure anywhere leaves the old rows).
  // Answers how many rows became stale.
  int save_superseding(const Snapshot& snapshot);
  // By chapter, highest first; an empty status means all.
  std::vector<Snapshot> list_snapshots(std::string_view novel_id,
                                       std::string_view branch_id = "main",
                                       std::string_view status = "", int limit = 100);
  std::optional<Snapshot> get_by_id(std::string_view snapshot_id);
  // The latest non-stale snapshot of the chapter (a blocked one included).
  std::optional<Snapshot> get_by_chapter(std::string_view novel_id, std::string_view branch_id,
                                         int chapter_number);
  // The active snapshot of the highest chapter below `chapter_number`.
  std::optional<Snapshot> get_latest_active_before(std::string_view novel_id,
                                                   std::string_view branch_id, int chapter_number);
  std::optional<Snapshot> get_latest_active(std::string_view novel_id,
                                            std::string_view branch_id = "main");
  // Marks the chapter and everything after it stale; answers how many changed.
  // This and the other status changes below have committed when they return.
  int mark_stale_from(std::string_view novel_id, std::string_view branch_id, int chapter_number);
  // Nothing happens for an unknown snapshot; a stale one keeps its status.
  void mark_blocked(std::string_view snapshot_id, const std::vector<Document>& conflicts);
  // Active again, with the author's patches and the patched ending state;
  // committed when the call returns, so a read-back sees it. A snapshot a
  // rebuild has superseded (stale) is left as it is: it never comes back.
  void update_overrides(std::string_view snapshot_id, const Document& patches,
                        const Document& ending_state);
  std::map<std::string, int> count_by_status(std::string_view novel_id,
                                             std::string_view branch_id = "main");
  // False (and nothing changed) when no conflict has the id.
  bool update_conflict_resolution(std::string_view conflict_id, std::string_view resolution_status);

 private:
  std::optional<Snapshot> fetch_snapshot(std::string_view sql, const nlohmann::json& params);
  void write_snapshot(StatementExecutor& executor, const Snapshot& snapshot,
                      const std::string& now);
  static void drop_superseded(StatementExecutor& executor, const Snapshot& snapshot);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
