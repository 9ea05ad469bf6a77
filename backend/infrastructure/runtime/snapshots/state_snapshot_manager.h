#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/snapshots/atomic_state_transaction.h"

namespace vellumor::persistence {
class FileStorage;
}

namespace vellumor::runtime {

// True for a novel id that can name a snapshot file: no "/", "\", "..",
// NUL or other control characters.
bool is_safe_snapshot_id(std::string_view novel_id);

// Per-novel snapshot files for crash safety: "{novel_id}.json" holds the
// novel's database state (its row and recent chapters), "{novel_id}_shared.json"
// the runtime record a caller hands in. Every file is replaced atomically.
// An unsafe novel id is refused (with a warning) before any file is touched.
//
// Thread safety: every operation from any thread; runtime-record writes are
// serialised within the process.
class StateSnapshotManager {
 public:
  static constexpr double kSharedStateMaxAgeSeconds = 3600.0;
  using Clock = std::function<double()>;  // seconds since the epoch

  // `snapshot_dir` empty: "snapshots" in the data folder. Creates the folder.
  explicit StateSnapshotManager(std::string db_path, std::filesystem::path snapshot_dir = {},
                                Clock clock = nullptr);
  ~StateSnapshotManager();

  std::unique_ptr<AtomicStateTransaction> begin_transaction(const std::string& novel_id) const;

  bool save_snapshot(const std::string& novel_id);
  std::optional<nlohmann::json> restore_snapshot(const std::string& novel_id);
  bool sync_shared_state_to_disk(const nlohmann::json& state, const std::string& novel_id);
  // The record's `state` when the file is at most an hour old.
  std::optional<nlohmann::json> restore_shared_state_from_disk(const std::string& novel_id);

  // Novel ids with a database snapshot.
  std::vector<std::string> list_snapshots();
  bool delete_snapshot(const std::string& novel_id);
  // Deletes files whose `timestamp` is older than `max_age_hours`; answers how many.
  int cleanup_old_snapshots(double max_age_hours = 24.0);

  const std::filesystem::path& snapshot_dir() const { return snapshot_dir_; }
  const std::string& db_path() const { return db_path_; }

 private:
  std::optional<nlohmann::json> collect(const std::string& novel_id);
  bool refuse_unsafe(const std::string& novel_id) const;

  // Immutable after construction.
  const std::string db_path_;
  const std::filesystem::path snapshot_dir_;
  const Clock clock_;
  const std::unique_ptr<persistence::FileStorage> files_;

  std::mutex shared_write_mu_;
};

// Compares draft chapters with the last snapshot after a crash and finds text
// to continue from. Reports only; changes nothing.
class ChapterAftermathRecovery {
 public:
  ChapterAftermathRecovery(std::string db_path, StateSnapshotManager& snapshots);

  // `chapter_number`, `reason` "snapshot_newer", `db_word_count`,
  // `snapshot_word_count` for each draft shorter than its snapshot entry.
  std::vector<nlohmann::ordered_json> recover_incomplete_chapters(const std::string& novel_id);
  // The runtime record's `_cached_chapter_content`, else the stored chapter text.
  std::optional<std::string> get_continuation_context(const std::string& novel_id,
                                                      long long chapter_number);

 private:
  const std::string db_path_;
  StateSnapshotManager& snapshots_;
};

}  // namespace vellumor::runtime
