#include "infrastructure/persistence/database/memory_atom_span_keys.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

std::string memory_atom_span_digest(std::string_view text_span) {
  return ids::sha256_hex(text_span);
}

void key_memory_atoms_by_span_digest(SqliteConnection& connection) {
  // A file without the table (no schema script ran) has no atoms to key, and
  // one that has the index is keyed already. Asked as one row of two answers:
  // a filter over the catalogue found no row at all in a file without tables.
  const auto catalogue =
      connection
          .execute(
              "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
              "'memory_atoms') AS has_table, EXISTS (SELECT 1 FROM sqlite_master WHERE type = "
              "'index' AND name = 'idx_memory_atoms_span_key') AS keyed")
          .fetchone();
  if (!catalogue || (*catalogue)["has_table"] != 1 || (*catalogue)["keyed"] == 1) return;
  connection.begin(true);
  try {
    std::vector<std::pair<std::int64_t, std::string>> digests;
    connection.for_each_row(
        "SELECT rowid, text_span FROM memory_atoms WHERE text_digest IS NULL",
        nlohmann::json::array(), [&](const RowView& row) {
          digests.emplace_back(
              row.integer(0),
              memory_atom_span_digest(row.kind(1) == RowView::Kind::kText ? row.text(1)
                                                                          : std::string_view()));
        });
    for (const auto& [rowid, digest] : digests) {
      connection.execute("UPDATE memory_atoms SET text_digest = ? WHERE rowid = ?",
                         nlohmann::json::array({digest, rowid}));
    }
    // An empty and a null span were two identities and are one now: the one
    // the author calibrated, else the newest, stays.
    connection.execute(
        "DELETE FROM memory_atoms WHERE rowid IN (SELECT rowid FROM (SELECT a.rowid AS rowid, "
        "ROW_NUMBER() OVER ("
        "PARTITION BY a.novel_id, a.entity_id, a.memory_type, a.source, COALESCE(a.chapter_number, "
        "-1), a.text_digest "
        "ORDER BY EXISTS (SELECT 1 FROM memory_calibration_actions c WHERE c.novel_id = a.novel_id "
        "AND c.atom_id = a.id) DESC, a.updated_at DESC, a.rowid DESC) AS position FROM "
        "memory_atoms a) "
        "WHERE position > 1)");
    connection.execute(
        "CREATE UNIQUE INDEX idx_memory_atoms_span_key ON memory_atoms(novel_id, entity_id, "
        "memory_type, source, "
        "COALESCE(chapter_number, -1), text_digest)");
    connection.execute("DROP INDEX IF EXISTS idx_memory_atoms_identity");
    connection.commit();
  } catch (...) {
    connection.rollback();
    throw;
  }
}

}  // namespace vellumor::persistence
