#include "infrastructure/persistence/database/storage_probe.h"

#include <atomic>
#include <chrono>

#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/storage_state.h"

namespace vellumor::persistence {

namespace {

constexpr std::chrono::seconds kProbeInterval{1};

// One fixed statement per table, so no name is ever spliced into SQL. The
// table's own tree is read, not a smaller index the planner would prefer.
constexpr const char* kProbes[] = {
    "SELECT * FROM novels NOT INDEXED LIMIT 1",
    "SELECT * FROM chapter_rows NOT INDEXED LIMIT 1",
    "SELECT * FROM chapter_texts NOT INDEXED LIMIT 1",
    "SELECT * FROM story_nodes NOT INDEXED LIMIT 1",
    "SELECT * FROM bibles NOT INDEXED LIMIT 1",
    "SELECT * FROM knowledge NOT INDEXED LIMIT 1",
    "SELECT * FROM chapter_summaries NOT INDEXED LIMIT 1",
    "SELECT * FROM triples NOT INDEXED LIMIT 1",
    "SELECT * FROM unified_characters NOT INDEXED LIMIT 1",
    "SELECT * FROM unified_props NOT INDEXED LIMIT 1",
    "SELECT * FROM narrative_events NOT INDEXED LIMIT 1",
    "SELECT * FROM storylines NOT INDEXED LIMIT 1",
    "SELECT * FROM variable_values NOT INDEXED LIMIT 1",
    "SELECT * FROM llm_profiles NOT INDEXED LIMIT 1",
    "SELECT * FROM prompt_nodes NOT INDEXED LIMIT 1",
};

std::atomic<std::int64_t> g_last_probe_ms{-1'000'000};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void probe_storage(DatabaseConnection& db) {
  if (storage_is_full()) storage_room_is_back();
  if (storage_is_damaged()) return;
  const std::int64_t now = now_ms();
  std::int64_t last = g_last_probe_ms.load();
  if (now - last < std::chrono::duration_cast<std::chrono::milliseconds>(kProbeInterval).count())
    return;
  if (!g_last_probe_ms.compare_exchange_strong(last, now)) return;  // another thread probes now
  try {
    auto& connection = db.get_connection();
    for (const char* probe : kProbes) connection.execute(probe).fetchall();
  } catch (const std::exception& error) {
    // A damaged file was noted where SQLite said so; anything else (a lock,
    // a table of a newer schema missing) says nothing about the file.
    VLOG_DEBUG(logging::get_logger("persistence.storage"), "storage probe: {}", error.what());
  }
  take_thread_storage_fault();
}

}  // namespace vellumor::persistence
