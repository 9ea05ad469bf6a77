/*
 * Collects a novel's pending changes in memory and writes them in one SQLite transaction on a
 * private connection. The constructor opens the connection and starts the transaction, the save
 * methods append tagged entries to the pending list, and commit replays that list in call order.
 * Commit, rollback and destruction all end by dropping the connection, so an object serves for one
 * transaction. The two finished flags and the connection pointer decide what a later call may
 * still do.
 */
#include "infrastructure/runtime/snapshots/atomic_state_transaction.h"

#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::runtime {

namespace {

auto atomic_state_transaction_log() {
  static auto log = logging::get_logger("infrastructure.runtime.snapshots");
  return log;
}

// Milliseconds to wait for another connection's lock before opening or locking fails.
constexpr int kBusyTimeoutMs = 10000;

}  // namespace

AtomicStateTransaction::AtomicStateTransaction(const std::string& db_path, std::string novel_id)
    : novel_id_(std::move(novel_id)),
      connection_(persistence::SqliteConnection::open(db_path, kBusyTimeoutMs)) {
  connection_->execute("PRAGMA journal_mode=WAL");
  connection_->execute("PRAGMA synchronous=NORMAL");
  // Taking the write lock here makes contention surface as a constructor exception, rather than
  // halfway through commit.
  connection_->execute("BEGIN IMMEDIATE");
}

AtomicStateTransaction::~AtomicStateTransaction() { rollback(); }

void AtomicStateTransaction::save_chapter_content(long long chapter_number, std::string content,
                                                  std::string status, long long beat_index) {
  // The kind selects the branch in commit(), which reads these same keys through a const JSON
  // object. There a missing key is undefined behaviour, so both places must change together.
  pending_.push_back({"chapter",
                      {{"number", chapter_number},
                       {"content", std::move(content)},
                       {"status", std::move(status)},
                       {"beat_index", beat_index}}});
}

void AtomicStateTransaction::save_beat_index(long long beat_index) {
  pending_.push_back({"beat_index", {{"beat_index", beat_index}}});
}

void AtomicStateTransaction::save_stage(std::string stage) {
  pending_.push_back({"stage", {{"stage", std::move(stage)}}});
}

bool AtomicStateTransaction::commit() {
  // A finished object answers false, also when the earlier commit succeeded.
  if (committed_ || rolled_back_ || !connection_) return false;
  bool ok = false;
  try {
    for (const auto& change : pending_) {
      if (change.kind == "chapter") {
        const auto content = change.values["content"].get<std::string>();
        // A new row needs its own id: chapters are keyed by id, and a row
        // without one could never be addressed by the chapter routes. The
        // chapter of that number is updated, or inserted when there is none
        // (a chapter's row and text take no upsert through their view).
        const nlohmann::json params =
            nlohmann::json::array({ids::uuid4(), novel_id_, change.values["number"], content,
                                   change.values["status"], text::code_point_length(content)});
        // Both statements share one numbered parameter list, and the update simply leaves ?1, the
        // new id, unused. The count in ?6 is in code points, not bytes: "你好" gives 2, not 6.
        connection_->execute(
            "UPDATE chapters SET content = ?4, status = ?5, word_count = ?6, updated_at = "
            "CURRENT_TIMESTAMP "
            "WHERE novel_id = ?2 AND number = ?3",
            params);
        // Runs after every update and inserts nothing when the row exists, so an existing chapter
        // keeps its id and tension score.
        connection_->execute(
            "INSERT INTO chapters (id, novel_id, number, content, status, word_count, "
            "tension_score, updated_at) "
            "SELECT ?1, ?2, ?3, ?4, ?5, ?6, 50.0, CURRENT_TIMESTAMP "
            "WHERE NOT EXISTS (SELECT 1 FROM chapter_rows WHERE novel_id = ?2 AND number = ?3)",
            params);
      } else if (change.kind == "beat_index") {
        connection_->execute(
            "UPDATE novels SET current_beat_index = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
            nlohmann::json::array({change.values["beat_index"], novel_id_}));
      } else {
        // Every kind other than the two tested above lands here, so a new kind needs its own
        // branch before this one.
        connection_->execute(
            "UPDATE novels SET current_stage = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
            nlohmann::json::array({change.values["stage"], novel_id_}));
      }
    }
    connection_->commit();
    committed_ = true;
    ok = true;
    VLOG_DEBUG(atomic_state_transaction_log(), "[AtomicTransaction] 已提交 {} 个变更 for novel={}",
               pending_.size(), novel_id_);
  } catch (const std::exception& e) {
    VLOG_ERROR(atomic_state_transaction_log(), "[AtomicTransaction] 提交失败: {}", e.what());
    try {
      connection_->rollback();
    } catch (const std::exception&) {
      // The connection is closed next; SQLite drops the open transaction then.
    }
    // Set even if the rollback threw, so that the destructor does not try again.
    rolled_back_ = true;
  }
  // Closing at once releases the write lock without waiting for the object's destruction.
  close();
  return ok;
}

// May be called repeatedly: after a commit or an earlier rollback the connection is already gone,
// and only the pending list is cleared.
void AtomicStateTransaction::rollback() {
  if (connection_ && !committed_ && !rolled_back_) {
    try {
      connection_->rollback();
    } catch (const std::exception& e) {
      VLOG_WARN(atomic_state_transaction_log(), "[AtomicTransaction] 回滚失败: {}", e.what());
    }
    rolled_back_ = true;
  }
  close();
  pending_.clear();
}

void AtomicStateTransaction::close() {
  if (connection_) connection_->close();
  connection_.reset();
}

}  // namespace vellumor::runtime
