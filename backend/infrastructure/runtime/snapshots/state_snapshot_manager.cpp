/*
 * Keeps JSON snapshots of novels on disk and uses them to find draft text after a crash. One file
 * per novel is built from the database, the other wraps a runtime record passed in by the caller,
 * and both carry a timestamp from the same injectable clock. Ids are checked before they become
 * file names, and most failures are logged and turned into an empty or false result. The recovery
 * class reads through the manager and compares what it gets with the database.
 */
#include "infrastructure/runtime/snapshots/state_snapshot_manager.h"

#include <algorithm>

#include "common/json/json_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/file_storage.h"
#include "infrastructure/runtime/drafts/chapter_draft_files.h"

namespace vellumor::runtime {

namespace {

auto state_snapshot_manager_log() {
  static auto log = logging::get_logger("infrastructure.runtime.snapshots");
  return log;
}

// Both kinds of file match "*.json", so this suffix is what tells a runtime record from a database
// snapshot.
constexpr std::string_view kSharedSuffix = "_shared.json";
constexpr long long kRecentChapters = 5;

std::string db_file(const std::string& novel_id) { return novel_id + ".json"; }
std::string shared_file(const std::string& novel_id) {
  return novel_id + std::string(kSharedSuffix);
}

// A missing or non-numeric timestamp counts as 0, the start of the epoch, so with a real clock
// such a file is treated as long expired.
double timestamp_of(const nlohmann::json& file) {
  auto it = file.find("timestamp");
  return it != file.end() && it->is_number() ? it->get<double>() : 0.0;
}

// SQL NULL arrives as JSON null and counts as 0, so the arithmetic and comparisons below need no
// null checks.
long long integer_or_zero(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<long long>() : 0;
}

}  // namespace

bool is_safe_snapshot_id(std::string_view novel_id) {
  if (!is_safe_file_name_part(novel_id)) return false;
  // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would be negative, compare
  // below 0x20, and cause ids in Chinese to be refused.
  return std::none_of(novel_id.begin(), novel_id.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Members are initialised in declaration order, so files_ must stay declared after snapshot_dir_.
// It reads the member because the parameter may already have been moved from.
StateSnapshotManager::StateSnapshotManager(std::string db_path, std::filesystem::path snapshot_dir,
                                           Clock clock)
    : db_path_(std::move(db_path)),
      snapshot_dir_(snapshot_dir.empty() ? paths::data_dir() / "snapshots"
                                         : std::move(snapshot_dir)),
      clock_(clock ? std::move(clock) : Clock([] { return timestamps::epoch_seconds(); })),
      files_(std::make_unique<persistence::FileStorage>(snapshot_dir_)) {}

// Defined here because the header only forward-declares FileStorage, and unique_ptr needs the
// complete type to delete it.
StateSnapshotManager::~StateSnapshotManager() = default;

bool StateSnapshotManager::refuse_unsafe(const std::string& novel_id) const {
  if (is_safe_snapshot_id(novel_id)) return false;
  // The id is logged as an ASCII JSON string, so control characters appear escaped and cannot
  // break the log line. The replace handler keeps invalid UTF-8 from throwing.
  VLOG_WARN(state_snapshot_manager_log(), "[StateSnapshot] 拒绝不安全的小说 ID: {}",
            nlohmann::json(novel_id).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  return true;
}

std::unique_ptr<AtomicStateTransaction> StateSnapshotManager::begin_transaction(
    const std::string& novel_id) const {
  // The returned object already holds the database's write lock, so the caller should finish it
  // soon. Exceptions from opening or locking pass through to the caller.
  return std::make_unique<AtomicStateTransaction>(db_path_, novel_id);
}

std::optional<nlohmann::json> StateSnapshotManager::collect(const std::string& novel_id) {
  try {
    auto& db = persistence::get_database(db_path_);
    auto novel =
        db.fetch_one("SELECT * FROM novels WHERE id = ?", nlohmann::json::array({novel_id}));
    if (!novel) return std::nullopt;
    // Lower bound of the chapter window, with no upper bound: 12 automatic chapters give 7, so
    // chapters 7 and up are included, while 3 would give -2 and is raised to 0.
    auto from =
        std::max<long long>(integer_or_zero(*novel, "current_auto_chapters") - kRecentChapters, 0);
    // The beat index lives on the novel, not on its chapters: every recent
    // chapter carries the novel's current one.
    auto chapters = db.fetch_all(
        "SELECT c.number, c.status, c.word_count, n.current_beat_index FROM chapters c "
        "JOIN novels n ON n.id = c.novel_id WHERE c.novel_id = ? AND c.number >= ? ORDER BY "
        "c.number",
        nlohmann::json::array({novel_id, from}));
    nlohmann::ordered_json recent = nlohmann::ordered_json::array();
    for (const auto& row : chapters) {
      recent.push_back({{"number", row["number"]},
                        {"status", row["status"]},
                        {"word_count", row["word_count"]},
                        {"current_beat_index", row["current_beat_index"]}});
    }
    return nlohmann::ordered_json{
        {"novel", *novel}, {"recent_chapters", recent}, {"timestamp", clock_()}};
  } catch (const std::exception& e) {
    VLOG_ERROR(state_snapshot_manager_log(), "[StateSnapshot] 收集快照失败: {}", e.what());
    return std::nullopt;
  }
}

bool StateSnapshotManager::save_snapshot(const std::string& novel_id) {
  if (refuse_unsafe(novel_id)) return false;
  try {
    auto snapshot = collect(novel_id);
    // With no novel row or a failed query nothing is written, so an earlier snapshot file stays as
    // it was.
    if (!snapshot) return false;
    json_text::DumpOptions options;
    options.ensure_ascii = false;
    options.indent = 2;
    files_->write_text_atomic(db_file(novel_id), json_text::dump(*snapshot, options));
    VLOG_DEBUG(state_snapshot_manager_log(), "[StateSnapshot] 已保存快照: {}", novel_id);
    return true;
  } catch (const std::exception& e) {
    VLOG_ERROR(state_snapshot_manager_log(), "[StateSnapshot] 保存快照失败: {}", e.what());
    return false;
  }
}

// Applies no age limit, unlike the runtime record: a snapshot of any age is returned.
std::optional<nlohmann::json> StateSnapshotManager::restore_snapshot(const std::string& novel_id) {
  if (refuse_unsafe(novel_id)) return std::nullopt;
  try {
    if (!files_->exists(db_file(novel_id))) return std::nullopt;
    return files_->read_json(db_file(novel_id));
  } catch (const std::exception& e) {
    VLOG_ERROR(state_snapshot_manager_log(), "[StateSnapshot] 恢复快照失败: {}", e.what());
    return std::nullopt;
  }
}

bool StateSnapshotManager::sync_shared_state_to_disk(const nlohmann::json& state,
                                                     const std::string& novel_id) {
  if (refuse_unsafe(novel_id)) return false;
  try {
    nlohmann::ordered_json record{
        {"novel_id", novel_id}, {"state", state}, {"timestamp", clock_()}};
    // Serialises writers only. Readers take no lock, since atomic replacement shows them either
    // the old file or the new one.
    std::lock_guard lock(shared_write_mu_);
    files_->write_text_atomic(shared_file(novel_id), json_text::dump_unescaped(record));
    return true;
  } catch (const std::exception& e) {
    VLOG_WARN(state_snapshot_manager_log(), "[StateSnapshot] 同步共享状态失败: {}", e.what());
    return false;
  }
}

std::optional<nlohmann::json> StateSnapshotManager::restore_shared_state_from_disk(
    const std::string& novel_id) {
  if (refuse_unsafe(novel_id)) return std::nullopt;
  try {
    if (!files_->exists(shared_file(novel_id))) return std::nullopt;
    auto record = files_->read_json(shared_file(novel_id));
    // The comparison is strict: at clock 10000 a timestamp of 6400 is exactly 3600 seconds old and
    // still accepted, while 6399 is ignored. The expired file is not deleted here.
    if (clock_() - timestamp_of(record) > kSharedStateMaxAgeSeconds) {
      VLOG_INFO(state_snapshot_manager_log(), "[StateSnapshot] 快照已过期，忽略: {}", novel_id);
      return std::nullopt;
    }
    // A record without "state" gives a JSON null inside a filled optional, so callers must check
    // the type as well as the presence.
    return record.value("state", nlohmann::json());
  } catch (const std::exception& e) {
    VLOG_WARN(state_snapshot_manager_log(), "[StateSnapshot] 恢复共享状态失败: {}", e.what());
    return std::nullopt;
  }
}

std::vector<std::string> StateSnapshotManager::list_snapshots() {
  std::vector<std::string> ids;
  for (const auto& name : files_->list_files("*.json")) {
    if (name.ends_with(kSharedSuffix)) continue;
    ids.push_back(name.substr(0, name.size() - std::string_view(".json").size()));
  }
  return ids;
}

bool StateSnapshotManager::delete_snapshot(const std::string& novel_id) {
  if (refuse_unsafe(novel_id)) return false;
  bool deleted = false;
  // Each file has its own try block, and the result is true as soon as one of the two was removed.
  for (const auto& name : {db_file(novel_id), shared_file(novel_id)}) {
    try {
      if (files_->exists(name)) {
        files_->delete_(name);
        deleted = true;
      }
    } catch (const std::exception&) {
      // A file that cannot be removed stays; the other is still tried.
    }
  }
  return deleted;
}

// Covers both kinds of file and judges age by the timestamp stored inside, not by the file's
// modification time. At clock 100000 with 24 hours the cutoff is 13600: a file stamped 13599 is
// deleted, one stamped 13600 stays.
int StateSnapshotManager::cleanup_old_snapshots(double max_age_hours) {
  double cutoff = clock_() - max_age_hours * 3600.0;
  int cleaned = 0;
  for (const auto& name : files_->list_files("*.json")) {
    try {
      if (timestamp_of(files_->read_json(name)) < cutoff) {
        files_->delete_(name);
        ++cleaned;
      }
    } catch (const std::exception&) {
      // An unreadable file is left for a person to look at.
    }
  }
  if (cleaned > 0)
    VLOG_INFO(state_snapshot_manager_log(), "[StateSnapshot] 清理了 {} 个过期快照", cleaned);
  return cleaned;
}

// Keeps a reference to the manager, which must outlive this object.
ChapterAftermathRecovery::ChapterAftermathRecovery(std::string db_path,
                                                   StateSnapshotManager& snapshots)
    : db_path_(std::move(db_path)), snapshots_(snapshots) {}

// Needs a saved snapshot to compare with, otherwise the result is empty. If an error interrupts
// the comparison, the findings collected so far are still returned.
std::vector<nlohmann::ordered_json> ChapterAftermathRecovery::recover_incomplete_chapters(
    const std::string& novel_id) {
  std::vector<nlohmann::ordered_json> findings;
  auto snapshot = snapshots_.restore_snapshot(novel_id);
  if (!snapshot) return findings;
  try {
    auto drafts = persistence::get_database(db_path_).fetch_all(
        "SELECT id, number, content, status, word_count FROM chapters WHERE novel_id = ? AND "
        "status = 'draft' "
        "ORDER BY number",
        nlohmann::json::array({novel_id}));
    const auto recent = snapshot->value("recent_chapters", nlohmann::json::array());
    for (const auto& chapter : drafts) {
      // Matches by chapter number. An entry without one yields null, which equals no numeric
      // chapter number.
      auto entry = std::find_if(recent.begin(), recent.end(), [&](const auto& r) {
        return r.value("number", nlohmann::json()) == chapter["number"];
      });
      // Drafts outside the snapshot's chapter window have nothing to be compared with.
      if (entry == recent.end()) continue;
      auto snapshot_words = integer_or_zero(*entry, "word_count");
      auto db_words = integer_or_zero(chapter, "word_count");
      // Only a shorter draft is reported: 1200 words in the snapshot against 800 in the database
      // is a finding, equal counts are not. A NULL count in the database is taken as 0.
      if (snapshot_words > db_words) {
        findings.push_back({{"chapter_number", chapter["number"]},
                            {"reason", "snapshot_newer"},
                            {"db_word_count", db_words},
                            {"snapshot_word_count", snapshot_words}});
      }
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(state_snapshot_manager_log(), "[AftermathRecovery] 恢复章节失败: {}", e.what());
  }
  return findings;
}

std::optional<std::string> ChapterAftermathRecovery::get_continuation_context(
    const std::string& novel_id, long long chapter_number) {
  // A refused id and an absent, expired or unreadable record all give nullopt and lead on to the
  // database. The stored state may be any JSON value, hence the object check.
  if (auto state = snapshots_.restore_shared_state_from_disk(novel_id);
      state && state->is_object()) {
    auto it = state->find("_cached_chapter_content");
    if (it != state->end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  try {
    auto row = persistence::get_database(db_path_).fetch_one(
        "SELECT content FROM chapters WHERE novel_id = ? AND number = ?",
        nlohmann::json::array({novel_id, chapter_number}));
    // NULL and empty content both count as no text, so the caller gets nullopt rather than an
    // empty string.
    if (row && (*row)["content"].is_string() && !(*row)["content"].get<std::string>().empty()) {
      return (*row)["content"].get<std::string>();
    }
  } catch (const std::exception& e) {
    VLOG_WARN(state_snapshot_manager_log(), "[AftermathRecovery] 读取章节内容失败: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace vellumor::runtime
