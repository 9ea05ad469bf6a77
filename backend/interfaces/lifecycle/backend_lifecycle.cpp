/*
 * Brings the backend's storage and background work up in order at start and takes them down in
 * order at exit. Startup first marks novels left running as stopped, then starts the persistence
 * queue's consumer, recovers drafts, starts the daemon and fills the node registry. Shutdown stops
 * the sources of work before the consumer, and the consumer before the database is closed and its
 * write-ahead log checkpointed. The daemon, drafts, vector work, registry and model service are
 * reached through optional hooks. Most steps catch and log their own failure so that the next one
 * still runs.
 */
#include "interfaces/lifecycle/backend_lifecycle.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "application/worldline/revision_capture.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/logging/log_format.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/runtime/resources/resource_manager.h"
#include "interfaces/force_exit_watchdog.h"
#include "interfaces/lifecycle/disk_io_retry.h"

namespace vellumor::interfaces {

namespace {

constexpr int kResetAttempts = 3;

std::shared_ptr<spdlog::logger> app_log() { return logging::get_logger(logging::kAppLoggerName); }

// Resets the running novels on `database`. Returns normally when done or
// skipped; throws the database's error otherwise.
void reset_running_novels(persistence::DatabaseConnection& database) {
  auto log = app_log();
  // A database without the table, such as one whose schema has not been created yet, is left
  // alone; the queries below would fail on it.
  auto table =
      database.fetch_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'novels'");
  if (!table) {
    VLOG_INFO(log, "Startup: novels table is not present; skipping running-novel reset");
    return;
  }
  auto& connection = database.get_connection();
  auto row =
      database.fetch_one("SELECT COUNT(*) AS n FROM novels WHERE autopilot_status = 'running'");
  // The count decides whether anything is written: at zero the update and commit are skipped, but
  // the checkpoint below still runs.
  const std::int64_t count = row ? (*row)["n"].get<std::int64_t>() : 0;
  if (count > 0) {
    // The time marks the run as interrupted, not stopped by the author: the
    // status says so and offers to go on, until the author starts or stops it.
    connection.execute(
        "UPDATE novels SET autopilot_status = 'stopped', autopilot_interrupted_at = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE autopilot_status = 'running'",
        nlohmann::json::array({timestamps::iso_utc_with_offset()}));
    // Must come before the checkpoint, which SQLite refuses on a connection that still has a write
    // transaction open.
    database.commit();
    VLOG_INFO(log, "Startup: marked {} running novels as stopped after service restart", count);
  } else {
    VLOG_INFO(log, "Startup: no running novels need reset");
  }
  try {
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
    // A checkpoint that cannot run now runs at the next one; nothing is lost.
  }
}

}  // namespace

// `startup_time` must be in epoch seconds, since log_stopped subtracts it from the current epoch
// time.
BackendLifecycle::BackendLifecycle(double startup_time, LifecycleHooks hooks)
    : startup_time_(startup_time), hooks_(std::move(hooks)) {}

std::string BackendLifecycle::uptime_text(double seconds) {
  // Hours are the same value divided by 3600: 5400 seconds reads "5400.00s (1.50h)".
  return fmt::format("{:.2f}s ({:.2f}h)", seconds, seconds / 3600.0);
}

// The order matters: the reset runs before the daemon can start, so it cannot mark a novel that
// this process has just set running. Draft recovery also ends before the daemon starts.
void BackendLifecycle::startup(std::size_t registered_route_count) {
  auto log = app_log();
  VLOG_INFO(log, "Startup: loading application modules and route table");
  VLOG_INFO(log, "Startup: HTTP application is ready");
  VLOG_INFO(log, "Startup: registered routes={}", registered_route_count);
  {
    // No writer thread exists yet: the reset writes directly.
    persistence::StartupSqliteWritesBypass bypass;
    // The braces end the bypass right after the reset, before the consumer is started.
    stop_all_running_novels();
  }
  bootstrap_persistence_consumer();
  recover_drafts();
  if (hooks_.start_daemon) hooks_.start_daemon();
  init_dag_node_registry();
}

void BackendLifecycle::stop_all_running_novels() {
  auto log = app_log();
  const std::string path = paths::get_db_path();
  std::error_code error;
  // A lookup that fails counts as a missing file here, because the error code overload does not
  // throw; either way startup goes on without a reset.
  if (!std::filesystem::exists(path, error)) {
    VLOG_WARN(log, "Startup: database file does not exist: {}", path);
    return;
  }
  // The first attempt uses the process's handle; a retry closes it and opens
  // a fresh one (whose opening may fail too: then the reset is given up).
  std::unique_ptr<persistence::DatabaseConnection> retry_handle;
  // The handle is chosen anew on each call, so the same reset lambda works on the process's handle
  // at first and on the fresh one once a retry has made it. Opening happens inside the attempt,
  // not before it.
  const auto database = [&]() -> persistence::DatabaseConnection& {
    return retry_handle ? *retry_handle : persistence::get_database(path);
  };
  retry_on_disk_io(
      "running-novel reset (db=" + path + ")", kResetAttempts,
      [&] { reset_running_novels(database()); },
      [&](int attempt) {
        // The old handle is closed before the wait, so the pause passes without its connections.
        // The wait grows with the attempt number: 1 gives 1 second, 2 gives 2. The new handle is
        // local to this function and goes away when it returns.
        database().close_all(/*skip_checkpoint=*/true);
        std::this_thread::sleep_for(std::chrono::duration<double>(1.0 * attempt));
        retry_handle = std::make_unique<persistence::DatabaseConnection>(path);
      });
}

void BackendLifecycle::bootstrap_persistence_consumer() {
  auto log = app_log();
  try {
    // The queue is set up before it is fetched, and every handler is registered before
    // start_consumer, because replayed writes need their handlers from the first moment. A failure
    // anywhere in this sequence is logged and startup continues.
    persistence::initialize_persistence_queue();
    auto& queue = persistence::get_persistence_queue();
    // The spill file must be known before the consumer starts: that is when
    // writes left over from the last run are replayed.
    queue.set_spill_file(paths::data_dir() / "persistence_spill.jsonl");
    persistence::register_chapter_delete_handler();
    application::worldline::register_chapter_set_restore_handler();
    persistence::register_storyline_progress_handler();
    persistence::register_persistence_handlers();
    queue.start_consumer();
    VLOG_INFO(log, "Startup: persistence consumer is ready");
  } catch (const std::exception& failure) {
    VLOG_WARN(log,
              "Startup: persistence consumer bootstrap failed; falling back to direct writes: {}",
              vellumor::text::error_text(failure));
  }
}

void BackendLifecycle::recover_drafts() {
  // Having no hook logs the same message as a hook that recovers nothing, so the log does not tell
  // the two apart.
  if (!hooks_.recover_drafts) {
    VLOG_INFO(app_log(), "Startup: AOF recovery found no draft leftovers");
    return;
  }
  try {
    const int count = hooks_.recover_drafts();
    if (count > 0) {
      VLOG_INFO(app_log(), "Startup: recovered {} chapter drafts from AOF", count);
    } else {
      VLOG_INFO(app_log(), "Startup: AOF recovery found no draft leftovers");
    }
  } catch (const std::exception& failure) {
    VLOG_WARN(app_log(), "Startup: AOF recovery failed: {}", vellumor::text::error_text(failure));
  }
}

void BackendLifecycle::init_dag_node_registry() {
  try {
    // Without a hook the list is empty, and the success message is still logged with no names in
    // it.
    std::vector<std::string> names = hooks_.init_dag_node_registry ? hooks_.init_dag_node_registry()
                                                                   : std::vector<std::string>{};
    VLOG_INFO(app_log(), "DAG 节点注册表已初始化: {}", text::repr(nlohmann::json(names)));
  } catch (const std::exception& failure) {
    VLOG_WARN(app_log(), "DAG 节点注册表初始化失败（DAG 引擎将不可用）: {}",
              vellumor::text::error_text(failure));
  }
}

// Each step handles its own failure, so one that throws a standard exception does not keep the
// later ones from running. The daemon and vector work end while the consumer is still running,
// which lets it take their last writes. The database closes only after the consumer has been told
// to stop.
void BackendLifecycle::shutdown() {
  // Started first so that its time limit covers every step below, including one that hangs instead
  // of throwing.
  start_force_exit_watchdog();
  try {
    if (hooks_.stop_daemon) hooks_.stop_daemon();
  } catch (const std::exception& failure) {
    VLOG_WARN(app_log(), "Shutdown: autopilot worker stop failed: {}",
              vellumor::text::error_text(failure));
  }
  try {
    if (hooks_.finish_vector_work) hooks_.finish_vector_work();
  } catch (const std::exception& failure) {
    VLOG_WARN(app_log(), "Shutdown: vector work failed: {}", vellumor::text::error_text(failure));
  }
  close_runtime_resources();
  stop_persistence_consumer();
  // The checkpoint is skipped on closing because the next step does it on a connection of its own.
  close_database(/*skip_checkpoint=*/true);
  checkpoint_sqlite_wal_safe();
  close_llm_service();
  log_stopped("Vellumor service stopped");
}

void BackendLifecycle::stop_persistence_consumer() {
  try {
    auto& queue = persistence::get_persistence_queue();
    // The consumer may not be running, for example when its bootstrap failed at startup; then
    // there is nothing to stop.
    if (queue.is_consumer_running()) queue.stop_consumer();
  } catch (const std::exception& failure) {
    VLOG_WARN(app_log(), "Shutdown: persistence consumer stop failed: {}",
              vellumor::text::error_text(failure));
  }
}

void BackendLifecycle::close_runtime_resources() {
  // Inside the force-exit watchdog's 8 s, with time left for the writer's drain.
  constexpr double kResourceShutdownSeconds = 3.0;
  try {
    // If this uses its whole 3 seconds, at most 5 of the watchdog's 8 remain for all the other
    // steps together, so raising the limit takes time from the drain.
    runtime::get_resource_manager().shutdown(kResourceShutdownSeconds);
  } catch (const std::exception& failure) {
    VLOG_WARN(app_log(), "Shutdown: runtime resources close failed: {}",
              vellumor::text::error_text(failure));
  }
}

void BackendLifecycle::close_database(bool skip_checkpoint) {
  try {
    persistence::get_database().close_all(skip_checkpoint);
  } catch (const std::exception& failure) {
    VLOG_WARN(app_log(), "Shutdown: database close failed: {}",
              vellumor::text::error_text(failure));
  }
}

void BackendLifecycle::checkpoint_sqlite_wal_safe() {
  // A fresh, direct connection: the handle's own connections are closed, and
  // the single-writer rule does not apply once every writer has stopped.
  sqlite3* db = nullptr;
  const std::string path = paths::get_db_path();
  try {
    // Without the create flag, a missing database file is an error here instead of becoming a new
    // empty one. SQLite usually sets the handle even when opening fails, which is why the message
    // can be read from it; it stays null only when no memory could be had for it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error(db ? sqlite3_errmsg(db) : "cannot open database");
    }
    // A lock held elsewhere is waited on for up to 2000 ms before a statement gives up.
    sqlite3_busy_timeout(db, 2000);
    // The statements run in this order and the first failure skips the rest. The truncating
    // checkpoint copies the log's pages into the database file and then cuts the log to zero
    // bytes.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=2000",
                            "PRAGMA wal_checkpoint(TRUNCATE)"}) {
      char* message = nullptr;
      if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is copied before the free, since SQLite owns the message's memory and the
        // exception must outlive it.
        std::string text = message ? message : "checkpoint failed";
        sqlite3_free(message);
        throw std::runtime_error(text);
      }
    }
  } catch (const std::exception& failure) {
    VLOG_WARN(app_log(), "Shutdown: WAL checkpoint failed: {}",
              vellumor::text::error_text(failure));
  }
  // Placed after the catch so that it runs on success and on failure alike; a handle from a failed
  // open has to be closed too.
  if (db != nullptr) sqlite3_close_v2(db);
}

void BackendLifecycle::close_llm_service() {
  try {
    if (hooks_.close_llm_service) hooks_.close_llm_service();
  } catch (...) {
    // Closing model connections at exit may fail in any way; nothing depends on it.
  }
}

void BackendLifecycle::log_stopped(std::string_view title) {
  auto log = app_log();
  // Uptime is the difference of two epoch times, so it covers the span from the `startup_time`
  // given to the constructor up to this last step of shutdown.
  logging::BannerFields fields = {
      {"Uptime", uptime_text(timestamps::epoch_seconds() - startup_time_)}};
  VLOG_BANNER(log, title, fields, logging::BannerOptions{.with_logo = false});
}

}  // namespace vellumor::interfaces
