#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumor::persistence {

class DatabaseConnection;

// One `unified_props` row as the key-prop slot reads it.
struct PropContextRow {
  std::string name;
  std::string description;
  std::string attributes_json;  // "" when null
};

// The small reads behind chapter context slots that no repository owns.
//
// Thread safety: any thread (the handle gives each thread its connection).
class ContextSourceReads {
 public:
  static constexpr int kPropRowLimit = 64;
  static constexpr int kPropBusyWaitMs = 5000;

  // `db` must outlive the reads.
  explicit ContextSourceReads(DatabaseConnection& db) : db_(db) {}

  // The handle the book's stores read through.
  DatabaseConnection& database() const { return db_; }

  // The `context_patch` of the newest completed, unresolved macro diagnosis
  // of the novel, as stored; "" when there is none. Throws the database's errors.
  std::string newest_open_diagnosis_patch(std::string_view novel_id);
  // At most 64 props of the novel in table order, read on the thread's own
  // connection waiting up to 5 s for a lock. Throws the database's errors
  // (a missing table among them).
  std::vector<PropContextRow> prop_rows(std::string_view novel_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
