/*
 * Collects JSON snapshots of the running process for a set of debug routes, drawing on /proc, the
 * stream queue, the shared dictionary, the shared-state cache and short SQLite probes.
 * process_threads feeds both thread reports. diagnostics_probe returns a prefixed text, which
 * /debug/db-lock passes on whole and /debug/all compares with "success" and cuts at the first ":
 * ". diagnostics_shared_state_view serves two routes in two shapes. In /debug/all an exception
 * from the shared state or the novel record becomes an "error" field of that section, so the other
 * sections are still reported.
 */
#include "interfaces/api/autopilot/autopilot_diagnostics.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "common/schema/schema.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/runtime/resources/cache_resource.h"
#include "infrastructure/runtime/resources/resource_manager.h"
#include "infrastructure/runtime/resources/thread_pool_resource.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_dict.h"
#include "infrastructure/runtime/streaming/bounded_stream_queue.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "interfaces/api/autopilot/autopilot_module.h"

namespace vellumor::interfaces::autopilot {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr int kDiagnosticsProbeMillis = 500;
// The comparison is strict: a heartbeat 59.9 s old counts as alive, one exactly 60 s old does not.
constexpr double kDaemonAliveSeconds = 60.0;
// Matched as a substring of a thread's kernel name. Linux keeps at most 15 characters of such a
// name, so the mark has to fall within them to be found.
constexpr const char* kPoolThreadMark = "sse-io";

// A file that cannot be opened gives an empty string, not an error. That matters for threads,
// which can end between the directory listing and this read.
std::string diagnostics_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string diagnostics_process_name() { return diagnostics_first_line("/proc/self/comm"); }

// The database file with another ending: "x.db" → "x.db-wal".
std::string diagnostics_sibling(const std::string& db_path, const char* suffix) {
  fs::path path(db_path);
  return (path.parent_path() / (path.stem().string() + suffix)).string();
}

// Runs `statements` on a connection of its own with a 0.5 s busy wait.
// "success", "locked: …" when the database refused, "error: …" otherwise.
std::string diagnostics_probe(const std::string& db_path,
                              const std::vector<const char*>& statements) {
  sqlite3* handle = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so a missing file is reported as an error instead of being
  // created empty.
  if (sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails. The message lives in that
    // handle, so it is copied before the close, which is needed on this path too.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : "cannot open";
    sqlite3_close(handle);
    return "error: " + message;
  }
  sqlite3_busy_timeout(handle, kDiagnosticsProbeMillis);
  std::string result = "success";
  // Stops at the first failure: when BEGIN IMMEDIATE is refused, the COMMIT after it is not tried.
  for (const char* statement : statements) {
    char* error = nullptr;
    const int code = sqlite3_exec(handle, statement, nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
      // The text is allocated by SQLite and must be copied before sqlite3_free. When there is
      // none, the generic text for the code stands in.
      const std::string message = error != nullptr ? error : sqlite3_errstr(code);
      sqlite3_free(error);
      // The low byte holds the primary code, so extended codes are classed with their parent:
      // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
      const int primary = code & 0xff;
      result =
          (primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? "locked: " : "error: ") + message;
      break;
    }
  }
  sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr,
               nullptr);  // after a failed COMMIT only; harmless otherwise
  sqlite3_close(handle);
  return result;
}

// Expects the array process_threads builds: the const lookup needs a "name" in each element, and
// it must be text.
std::size_t diagnostics_pool_threads(const ordered_json& threads) {
  std::size_t count = 0;
  for (const auto& thread : threads) {
    if (thread["name"].get<std::string>().find(kPoolThreadMark) != std::string::npos) ++count;
  }
  return count;
}

// A missing value and one of the wrong type both become nullopt, so callers have a single
// "unknown" case to handle.
std::optional<double> diagnostics_number(const std::optional<nlohmann::json>& value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Keeps the key in the reply with a null value, so a page can tell "unknown" from zero.
ordered_json diagnostics_null_or(std::optional<double> value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

http::Response diagnostics_stream_debug(http::Request& request) {
  runtime::BoundedStreamQueue* queue = runtime::get_stream_queue();
  ordered_json reply{{"novel_id", request.path_text("novel_id")},
                     {"current_process", diagnostics_process_name()},
                     {"is_daemon", false},
                     {"queue_available", queue != nullptr},
                     {"queue_size", runtime::streaming_bus().get_queue_size()},
                     {"sample_message", nullptr}};
  // Without a queue the sample stays null; with one that has no oldest message it is the bare text
  // "Error: ".
  if (queue != nullptr) {
    auto oldest = queue->peek_oldest();
    reply["sample_message"] = oldest ? ordered_json(*oldest) : ordered_json("Error: ");
  }
  return http::Response::json(reply);
}

// Builds the long reply for /debug/shared-state or the short one for /debug/all. key_limit cuts
// only the listed names: with 35 keys and a limit of 20, "keys" has 20 entries and "keys_count"
// says 35.
ordered_json diagnostics_shared_state_view(const std::optional<std::string>& novel_id,
                                           std::size_t key_limit, bool full) {
  auto dict = runtime::get_shared_state();
  auto keys = dict->keys("");
  // Read once, so the heartbeat's age and the novel's age are measured from the same moment.
  const double now = timestamps::epoch_seconds();
  ordered_json shown = ordered_json::array();
  for (std::size_t i = 0; i < keys.size() && i < key_limit; ++i) shown.push_back(keys[i]);
  const auto heartbeat = diagnostics_number(dict->get("_daemon_heartbeat"));
  const std::optional<double> age =
      heartbeat ? std::optional<double>(now - *heartbeat) : std::nullopt;
  ordered_json reply;
  if (full) {
    reply = ordered_json{{"state_available", true},
                         {"keys_count", keys.size()},
                         {"keys", shown},
                         {"process_name", diagnostics_process_name()}};
    if (novel_id) {
      const ordered_json record = runtime::get_shared_novel_state(*novel_id);
      reply["novel_state"] = record.is_object() ? record : ordered_json::object();
      // A record without a numeric _updated_at gives null for both the time and the age.
      auto updated =
          record.is_object() && record.contains("_updated_at") && record["_updated_at"].is_number()
              ? std::optional<double>(record["_updated_at"].get<double>())
              : std::nullopt;
      reply["novel_updated_at"] = diagnostics_null_or(updated);
      reply["novel_age_seconds"] = updated ? ordered_json(now - *updated) : ordered_json(nullptr);
    }
    reply["daemon_heartbeat"] = diagnostics_null_or(heartbeat);
    reply["daemon_heartbeat_age"] = diagnostics_null_or(age);
  } else {
    reply = ordered_json{{"available", true}, {"keys", shown}};
  }
  // A missing heartbeat counts as not alive. One stamped slightly ahead of this clock gives a
  // negative age and counts as alive.
  reply["daemon_alive"] = age.has_value() && *age < kDaemonAliveSeconds;
  // ordered_json keeps insertion order, so the short reply places the age after daemon_alive,
  // while the long one has it before.
  if (!full) reply["daemon_heartbeat_age"] = diagnostics_null_or(age);
  return reply;
}

http::Response diagnostics_debug_shared_state(http::Request& request) {
  try {
    return http::Response::json(
        diagnostics_shared_state_view(request.query_text("novel_id"), 20, /*full=*/true));
  } catch (const std::exception& error) {
    return http::Response::json(ordered_json{{"error", error.what()}});
  }
}

http::Response diagnostics_debug_db_lock(http::Request&) {
  const std::string path = persistence::get_database().db_path();
  ordered_json reply{{"db_path", path},
                     {"db_exists", fs::exists(path)},
                     {"wal_exists", fs::exists(diagnostics_sibling(path, ".db-wal"))},
                     {"shm_exists", fs::exists(diagnostics_sibling(path, ".db-shm"))}};
  // With no database file the lock_test key is left out, not set to null.
  if (fs::exists(path)) reply["lock_test"] = database_lock_probe(path);
  reply["journal_exists"] = fs::exists(diagnostics_sibling(path, ".db-journal"));
  return http::Response::json(reply);
}

http::Response diagnostics_debug_all(http::Request& request) {
  const ordered_json threads = process_threads();
  // The 12 is a literal here and again in the /debug/thread-pool route, so the two must be changed
  // together.
  ordered_json reply{{"timestamp", timestamps::epoch_seconds()},
                     {"thread_pool",
                      {{"max_workers", 12},
                       {"sse_threads", diagnostics_pool_threads(threads)},
                       {"total_threads", threads.size()}}}};
  try {
    reply["shared_memory"] = diagnostics_shared_state_view(std::nullopt, 10, /*full=*/false);
  } catch (const std::exception& error) {
    reply["shared_memory"] = ordered_json{{"error", error.what()}};
  }
  const std::string path = persistence::get_database().db_path();
  ordered_json database{{"exists", fs::exists(path)},
                        {"wal_exists", fs::exists(diagnostics_sibling(path, ".db-wal"))}};
  if (fs::exists(path)) {
    // A plain read, which does not ask for the write lock as /debug/db-lock does. An empty table
    // still succeeds, while a missing one is an error.
    const std::string probe = diagnostics_probe(path, {"SELECT 1 FROM novels LIMIT 1"});
    database["accessible"] = probe == "success";
    // Drops the class prefix: in "locked: database is locked" the separator is at 6, so the text
    // from 8 on is kept. Later colons in the message are untouched.
    if (probe != "success") database["error"] = probe.substr(probe.find(": ") + 2);
  }
  reply["database"] = database;
  // Stays null when the request names no novel; a named novel that is not in shared memory gets an
  // object saying so.
  reply["novel"] = nullptr;
  if (auto novel_id = request.query_text("novel_id")) {
    try {
      auto record = _get_shared_state_for_novel_cached(*novel_id);
      if (shared_record_present(record)) {
        const double updated =
            (*record)["_updated_at"].is_number() ? (*record)["_updated_at"].get<double>() : 0;
        reply["novel"] = ordered_json{
            {"in_shared_memory", true},
            {"updated_at", (*record)["_updated_at"]},
            {"age_seconds", timestamps::epoch_seconds() - updated},
            {"cached_chapters", record->value("_cached_completed_chapters", ordered_json(nullptr))},
            {"stage", record->value("current_stage", ordered_json(nullptr))},
            {"status", record->value("autopilot_status", ordered_json(nullptr))},
            {"beat_index", record->value("current_beat_index", ordered_json(nullptr))}};
      } else {
        reply["novel"] = ordered_json{{"in_shared_memory", false}};
      }
    } catch (const std::exception& error) {
      reply["novel"] = ordered_json{{"error", error.what()}};
    }
  }
  reply["cache_stats"] = shared_state_cache().get_stats();
  return http::Response::json(reply);
}

}  // namespace

// BEGIN IMMEDIATE asks for the write lock at once, where a plain BEGIN would put it off until the
// first write. The COMMIT then ends an empty transaction, so the lock is released with no data
// changed.
std::string database_lock_probe(const std::string& db_path) {
  return diagnostics_probe(db_path, {"BEGIN IMMEDIATE", "COMMIT"});
}

ordered_json process_threads() {
  ordered_json threads = ordered_json::array();
  std::error_code error;
  // With the error_code overload, a directory that cannot be opened gives an end iterator and so
  // an empty array instead of an exception.
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    threads.push_back(
        ordered_json{{"name", diagnostics_first_line(task.path() / "comm")}, {"alive", true}});
  }
  return threads;
}

void add_autopilot_diagnostics_routes(http::RouteGroup& group) {
  using namespace schema;
  group.get("/{novel_id}/stream-debug", diagnostics_stream_debug);
  group.get("/system/resources", [](http::Request&) {
    return http::Response::json(runtime::get_resource_manager().health_check());
  });
  group.get("/system/cache/stats",
            [](http::Request&) { return http::Response::json(shared_state_cache().get_stats()); });
  group.post("/system/cache/cleanup", [](http::Request&) {
    return http::Response::json(ordered_json{{"cleaned", shared_state_cache().cleanup_expired()}});
  });
  group
      .post("/system/resources/cleanup-idle",
            [](http::Request& request) {
              // Repeats the default declared in the query schema below; the two values have to
              // stay equal for the description to hold.
              const double idle = request.query_number("idle_seconds").value_or(300.0);
              return http::Response::json(
                  ordered_json{{"cleaned", runtime::get_resource_manager().cleanup_idle(idle)}});
            })
      .query("idle_seconds", number().default_value(300.0));
  group.get("/debug/thread-pool", [](http::Request&) {
    const ordered_json threads = process_threads();
    return http::Response::json(ordered_json{{"thread_pool_type", "ThreadPoolResource"},
                                             {"max_workers", 12},
                                             {"threads_count", diagnostics_pool_threads(threads)},
                                             {"all_threads", threads}});
  });
  group.get("/debug/shared-state", diagnostics_debug_shared_state)
      .query("novel_id", string().optional());
  group.get("/debug/db-lock", diagnostics_debug_db_lock);
  group.get("/debug/all", diagnostics_debug_all).query("novel_id", string().optional());
}

}  // namespace vellumor::interfaces::autopilot
