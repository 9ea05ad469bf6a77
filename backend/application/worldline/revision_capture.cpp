/*
 * Gathers facts about a novel's present state for a revision point, and rolls a novel back to a
 * chosen set of chapters. A rollback works out the doomed chapters under the novel's write lock,
 * then runs one transaction, either directly or through the persistence queue, whose registered
 * handler ends in the same function. A ticket shared by the waiting caller and that handler
 * settles whether a queued rollback may still start. Vector points and the chapter listener follow
 * once the rows are confirmed gone. Putting engine state, snapshots and chronicles back into
 * shared runtime state is a separate step that logs its failures instead of raising them.
 */
#include "application/worldline/revision_capture.h"

#include <chrono>
#include <set>

#include "application/indexing/vector_chapter_renumbering.h"
#include "application/novels/chapter_draft_store.h"
#include "application/novels/chapter_renumber/chapter_renumber_extensions.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_write_lock.h"
#include "application/ports/narrative_state_services.h"
#include "application/worldline/restore_tickets.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/repositories/chapter_set_reads.h"
#include "infrastructure/persistence/repositories/foreign_keys_guard.h"
#include "infrastructure/persistence/repositories/snapshot_store.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/worldline_store.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

namespace vellumor::application::worldline {

namespace {

// Used both for the push and for registering the handler; the two must match or the queued payload
// finds no handler.
constexpr const char* kRestoreCommand = "restore_chapter_set";
// A restore the writer has begun is one transaction; this long it may take.
constexpr std::chrono::minutes kRunningRestoreWait{10};

// A function-local static is built on first use, and once even if several threads arrive together.
auto& revision_log() {
  static auto instance = logging::get_logger("application.worldline");
  return instance;
}

// An absent key, a null and a value of another type all read as empty text, so nullable columns
// need no check by the caller.
std::string row_text(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Empty text is blank too, since the search then finds nothing. Just these four ASCII characters
// count, so a full-width space is text.
bool revision_text_is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The snapshot JSON of the novel after one more chapter went, on the open transaction.
void renumber_snapshot_json_within(persistence::SqliteConnection& connection,
                                   const domain::ChapterRenumberSpec& spec,
                                   const std::set<std::string>& keys) {
  // Read and written on the caller's connection, so these edits commit or roll back together with
  // the chapter deletes.
  const auto rows = persistence::SnapshotStore::chapter_json_rows_within(connection, spec.novel_id);
  for (const auto& row : rows) {
    std::map<std::string, std::string> columns;
    for (const char* column : kSnapshotChapterJsonColumns) columns[column] = row_text(row, column);
    for (const auto& [column, text] :
         renumbered_snapshot_columns(row_text(row, "id"), columns, spec, keys)) {
      persistence::SnapshotStore::set_chapter_json_within(connection, row_text(row, "id"), column,
                                                          text);
    }
  }
}

// The writer's side of restore_chapter_set: one transaction, all or nothing.
void apply_chapter_set_restore(persistence::DatabaseConnection& db, const nlohmann::json& payload) {
  // at() throws on a missing key, here before a transaction has been opened.
  const std::string novel_id = payload.at("novel_id").get<std::string>();
  const std::string source = payload.at("draft_source").get<std::string>();
  const std::set<std::string> keys = default_chapter_integer_json_keys();
  persistence::SqliteConnection& connection = db.get_connection();
  persistence::SqliteForeshadowingRepository ledger(db);
  {
    // SQLite ignores a change of its foreign_keys setting while a transaction is open, so the
    // guard comes first. Locals die in reverse order, so the transaction also ends before the
    // guard does.
    persistence::ForeignKeysOffGuard foreign_keys_off(connection);
    persistence::Transaction transaction(connection, persistence::Transaction::Mode::kImmediate);
    // The ids arrive highest number first, and the order matters: closing the gap one chapter
    // leaves does not shift those below it. With 5 and 3 doomed, 5 goes first and 3 is still
    // number 3 at its turn.
    for (const auto& id : payload.at("chapter_ids")) {
      // Read again inside the transaction, so the draft gets the text as it is now. An id with no
      // row in this novel is skipped and the rest go on.
      const auto row = persistence::ChapterSetReads::chapter_within(connection, id, novel_id);
      if (!row) continue;
      const auto number = (*row)["number"].get<std::int64_t>();
      const std::string content = row_text(*row, "content");
      if (!revision_text_is_blank(content)) {
        // Must come before the delete, which takes the text away; sharing the connection means a
        // rollback undoes the draft as well.
        ChapterDraftStore::stage(
            connection,
            ChapterDraftStore::make_draft(novel_id, id.get<std::string>(), static_cast<int>(number),
                                          content, row_text(*row, "outline"), source));
      }
      persistence::SqliteChapterRepository::delete_within_transaction(
          connection, novel_id, id.get<std::string>(), number);
      // A spec describes one removal, so ledger and snapshot JSON are shifted once per deleted
      // chapter: removing 5 and 3 takes two passes, not one at the end.
      const domain::ChapterRenumberSpec spec{novel_id, number};
      ledger.renumber_within_transaction(connection, spec);
      renumber_snapshot_json_within(connection, spec, keys);
    }
    // The sender puts null here when no head is to move, which is_string() filters out.
    if (payload.contains("main_head") && payload["main_head"].is_string()) {
      persistence::WorldlineStore::move_branch_head(connection, novel_id, "main",
                                                    payload["main_head"].get<std::string>());
    }
    transaction.commit();
  }
  db.commit_on_writer();  // counts the write for the periodic checkpoint
}

// A queued restore runs only while the route that queued it still waits for
// it: one it has withdrawn, or one replayed after a restart, is dropped.
void run_chapter_set_restore(persistence::DatabaseConnection& db, const nlohmann::json& payload) {
  const auto ticket = payload.find("ticket");
  // Without a string ticket there is no outcome to record, so the restore runs outright.
  if (ticket == payload.end() || !ticket->is_string()) {
    apply_chapter_set_restore(db, payload);
    return;
  }
  auto& tickets = RestoreTickets::instance();
  // claim() here and withdraw() in queue_chapter_set_restore compete for one ticket. Whichever
  // comes first decides whether the restore runs or is dropped.
  if (!tickets.claim(ticket->get<std::string>())) {
    VLOG_WARN(revision_log(), "回滚命令已撤回或已过期，未执行 novel={}",
              payload.value("novel_id", ""));
    return;
  }
  try {
    apply_chapter_set_restore(db, payload);
  } catch (const std::exception& error) {
    // Recorded before the rethrow because the caller's push may already have timed out, leaving
    // the ticket as its way to learn the error.
    tickets.finish(ticket->get<std::string>(), std::string(error.what()));
    throw;
  }
  tickets.finish(ticket->get<std::string>(), std::nullopt);
}

// Queues the restore and waits for it. When the wait runs out before the
// writer reached it, the restore is withdrawn and the answer says nothing
// changed; once the writer has begun, the answer is the writer's outcome.
void queue_chapter_set_restore(nlohmann::json payload, std::chrono::milliseconds wait) {
  auto& tickets = RestoreTickets::instance();
  const std::string ticket = tickets.issue();
  // The ticket must be in the payload before the push, since the writer may pick the command up at
  // once.
  payload["ticket"] = ticket;
  const auto result =
      persistence::get_persistence_queue().push_and_wait(kRestoreCommand, std::move(payload), wait);
  if (result.ok) {
    tickets.forget(ticket);
    return;
  }
  // A failed push does not tell whether the restore began. A successful withdrawal does: the
  // handler has not claimed the ticket and can no longer do so, which lets the message promise an
  // unchanged book.
  if (tickets.withdraw(ticket)) {
    tickets.forget(ticket);
    throw std::runtime_error("回滚等待写入超时，已撤回，全书未作改动，请稍后重试（" + result.error +
                             "）");
  }
  // Begun (or done) on the writer: its single transaction decides.
  const auto outcome = tickets.wait_finished(ticket, kRunningRestoreWait);
  // The ticket is not forgotten on this path, as the writer may still have to finish it.
  if (!outcome) {
    throw std::runtime_error("回滚仍在进行，完成后章节列表会更新，请稍后刷新查看");
  }
  tickets.forget(ticket);
  // There are two layers of optional: the outer is empty while the writer is unfinished, the inner
  // is empty on success. So *outcome tests for an error and **outcome is its text.
  if (*outcome) throw std::runtime_error("回滚未完成，全书未作改动：" + **outcome);
}

}  // namespace

Json written_chapter_pointers(persistence::DatabaseConnection& db, const std::string& novel_id) {
  Json pointers = Json::array();
  for (const auto& row : persistence::ChapterSetReads(db).written_chapter_ids(novel_id)) {
    // Plain id strings, the form in which a later restore compares them with chapter ids.
    pointers.push_back(row_text(row, "id"));
  }
  return pointers;
}

Json foreshadow_summary(domain::ForeshadowingRepository* repository, const std::string& novel_id) {
  if (repository == nullptr) return Json::object();
  const auto registry = repository->get_by_novel_id(domain::NovelId(novel_id));
  if (!registry) return Json::object();
  const auto hooks = registry->foreshadowings();
  // Three hooks of which one is still planted give count 3 and pending 1.
  int pending = 0;
  for (const auto& hook : hooks) {
    if (hook.status() == domain::ForeshadowingStatus::kPlanted) ++pending;
  }
  return Json{{"count", hooks.size()}, {"pending", pending}};
}

// The fallback also states the wanted kind: the text "[1,2]" with an object fallback gives the
// fallback. Malformed text yields a discarded value rather than an exception.
Json parse_json_column(const Json& value, const Json& fallback) {
  if (value.is_object() || value.is_array())
    return value.type() == fallback.type() ? value : fallback;
  if (!value.is_string()) return fallback;
  const auto parsed = Json::parse(value.get<std::string>(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || parsed.type() != fallback.type()) return fallback;
  return parsed;
}

ChapterSetRestoreOutcome restore_chapter_set(persistence::DatabaseConnection& db,
                                             const ChapterSetRestorePlan& plan,
                                             const VectorStoreSource& vectors) {
  ChapterSetRestoreOutcome outcome;
  {
    // Held from reading the chapter list to the check that the rows are gone, so the doomed set
    // stays valid against writers that take the same lock. The block's end releases it before the
    // vector step and the listener.
    const auto lock = lock_novel_writes(plan.novel_id);
    const std::set<std::string> keep(plan.keep_ids.begin(), plan.keep_ids.end());
    persistence::ChapterSetReads chapter_set(db);
    const auto chapters = chapter_set.chapters_highest_first(plan.novel_id);
    // With nothing to keep, the loop below would doom the whole book. A novel without chapters has
    // nothing to lose and passes.
    if (keep.empty() && !chapters.empty()) throw ports::RevisionValueError(kNoPointersRefusal);
    nlohmann::json doomed = nlohmann::json::array();
    for (const auto& row : chapters) {
      const std::string id = row_text(row, "id");
      // Chapters 5 to 1 with 1, 2 and 4 kept give 5, then 3. A kept id that matches no chapter has
      // no effect; a missing chapter is not brought back.
      if (keep.count(id) > 0) continue;
      const int number = static_cast<int>(row["number"].get<std::int64_t>());
      VLOG_WARN(revision_log(), "{} 回滚删除章节 id={} number={}", plan.log_prefix, id, number);
      doomed.push_back(id);
      outcome.deleted_ids.push_back(id);
      outcome.deleted_numbers.push_back(number);
    }
    // A head move alone still needs the transaction, so this returns early just when there is
    // neither a delete nor a move.
    if (doomed.empty() && !plan.main_head) return outcome;
    nlohmann::json payload{
        {"novel_id", plan.novel_id},
        {"chapter_ids", doomed},
        {"draft_source", plan.draft_source},
        {"main_head", plan.main_head ? nlohmann::json(*plan.main_head) : nlohmann::json()}};
    // Direct mode runs the transaction on this call's own database object, without a ticket and
    // without regard to plan.wait.
    if (db.is_direct_mode()) {
      apply_chapter_set_restore(db, payload);
    } else {
      queue_chapter_set_restore(std::move(payload), plan.wait);
    }
    // A writer without the command would answer success with nothing done.
    if (chapter_set.count_present(plan.novel_id, doomed) > 0) {
      throw std::runtime_error("回滚未生效：待删除的章节仍在，请稍后重试");
    }
  }
  // The vector points follow the commit, highest number first as the rows went.
  VectorChapterRenumbering vector_step(vectors);
  for (const int number : outcome.deleted_numbers)
    vector_step.on_chapter_deleted(plan.novel_id, number);
  // Also told when no chapter went and just main's head moved.
  if (plan.chapter_listener != nullptr)
    plan.chapter_listener->chapters_changed(plan.novel_id, std::nullopt);
  return outcome;
}

void register_chapter_set_restore_handler() {
  // The outer lambda is a factory that binds a connection to the handler it returns. The handler
  // holds a reference, so that connection must outlive it.
  persistence::add_persistence_handler(kRestoreCommand, [](persistence::DatabaseConnection& db) {
    return [&db](const nlohmann::json& payload) { run_chapter_set_restore(db, payload); };
  });
}

bool restore_engine_state(const std::string& novel_id, const Json& story_state,
                          const std::string& log_prefix, std::vector<std::string>* restored) {
  std::shared_ptr<runtime::SharedStateRepository> shared;
  try {
    shared = runtime::get_shared_state_repository();
  } catch (const std::exception& error) {
    VLOG_WARN(revision_log(), "{} 引擎状态恢复失败（非致命）: {}", log_prefix, error.what());
    return false;
  }
  if (!shared) {
    VLOG_WARN(revision_log(), "{} 引擎状态恢复失败（非致命）: 共享状态不可用", log_prefix);
    return false;
  }
  // Nothing to put back still counts as success: the result tells whether the shared state was
  // reachable, not whether something was set.
  if (!story_state.is_object()) return true;
  if (const auto found = story_state.find("storylines"); found != story_state.end()) {
    // Each part has its own try, so a failure with the storylines does not stop the plot arc. The
    // name is added after the setter returns, so `restored` lists what went through.
    try {
      shared->set_storylines(novel_id, nlohmann::json::parse(found->dump()));
      if (restored != nullptr) restored->push_back("storylines");
    } catch (const std::exception& error) {
      VLOG_DEBUG(revision_log(), "{} set_storylines 跳过: {}", log_prefix, error.what());
    }
  }
  if (const auto found = story_state.find("plot_arc"); found != story_state.end()) {
    try {
      shared->set_plot_arc(novel_id, nlohmann::json::parse(found->dump()));
      if (restored != nullptr) restored->push_back("plot_arc");
    } catch (const std::exception& error) {
      VLOG_DEBUG(revision_log(), "{} set_plot_arc 跳过: {}", log_prefix, error.what());
    }
  }
  return true;
}

void reload_revision_state(persistence::DatabaseConnection& db, const std::string& novel_id) {
  // Failures are logged and swallowed: a hard reset has committed by the time it calls this, and
  // an exception would report it as failed.
  try {
    runtime::StateBootstrap bootstrap(nullptr, &db);
    bootstrap._load_snapshots(novel_id);
    bootstrap._load_chronicles(novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(revision_log(), "快照与编年重新载入共享状态失败 novel={}: {}", novel_id,
              error.what());
  }
}

}  // namespace vellumor::application::worldline
