/*
 * Two small reads that supply text for a chapter's context, both turning null columns into empty
 * strings. The diagnosis read goes through the shared handle. The prop read holds the thread's
 * connection and changes its busy wait for the length of the call, with BusyWaitOverride restoring
 * the earlier setting on return or on a throw.
 */
#include "infrastructure/persistence/repositories/context_source_reads.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

namespace {

std::string context_read_text(const nlohmann::json& row, const char* column) {
  const auto found = row.find(column);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Puts the busy wait of the thread's connection back however the read ends;
// the hold keeps that connection the thread's until then.
class BusyWaitOverride {
 public:
  BusyWaitOverride(DatabaseConnection& db, int busy_timeout_ms)
      : connection_(db.hold_connection()), previous_(connection_->busy_timeout_ms()) {
    connection_->set_busy_timeout(busy_timeout_ms);
  }
  ~BusyWaitOverride() { connection_->set_busy_timeout(previous_); }
  // A copy would put the old wait back a second time, possibly while the original still needs its
  // own.
  BusyWaitOverride(const BusyWaitOverride&) = delete;
  BusyWaitOverride& operator=(const BusyWaitOverride&) = delete;

  SqliteConnection& connection() const { return *connection_; }

 private:
  // Must stay declared before previous_: members are initialised in this order, and previous_ is
  // read through the connection.
  HeldConnection connection_;
  int previous_;
};

}  // namespace

std::string ContextSourceReads::newest_open_diagnosis_patch(std::string_view novel_id) {
  // Rowid decides between diagnoses with the same created_at. A null patch and no matching row
  // both end as "".
  const auto row = db_.fetch_one(
      "SELECT context_patch FROM macro_diagnosis_results "
      "WHERE novel_id = ? AND status = 'completed' AND resolved = 0 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1",
      nlohmann::json::array({std::string(novel_id)}));
  return row ? context_read_text(*row, "context_patch") : std::string();
}

std::vector<PropContextRow> ContextSourceReads::prop_rows(std::string_view novel_id) {
  // Declared before the cursor, so it is destroyed after it and the connection stays held while
  // the cursor lives.
  BusyWaitOverride wait(db_, kPropBusyWaitMs);
  auto cursor = wait.connection().execute(
      "SELECT name, description, attributes_json FROM unified_props WHERE novel_id = ? ORDER BY "
      "rowid LIMIT ?",
      nlohmann::json::array({std::string(novel_id), kPropRowLimit}));
  std::vector<PropContextRow> rows;
  for (const auto& row : cursor.fetchall()) {
    rows.push_back({context_read_text(row, "name"), context_read_text(row, "description"),
                    context_read_text(row, "attributes_json")});
  }
  return rows;
}

}  // namespace vellumor::persistence
