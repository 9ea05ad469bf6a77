#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/sqlite_connection.h"

// Rows a trim makes much shorter, written again so that the table gives its
// pages back. An update that shrinks a row leaves it where it stood: a
// session that held 70 KB kept a leaf page to itself with a few hundred
// bytes on it, and the table kept a page per trimmed row for good. A row
// deleted and inserted again is balanced with its neighbours, and the emptied
// pages go to the free list, whence the incremental vacuum hands them back.
namespace vellumor::persistence {

struct RowRewrite {
  std::string table;       // one of this code's own table names, never outside input
  std::string id;          // the row's `id`
  nlohmann::json columns;  // column → new value; the other columns keep theirs
};

// Writes each row again under its own rowid with `columns` replaced, inside
// the caller's transaction on `connection`. All rows are read first, then
// deleted last to first and inserted first to last, so that a row listed
// before the rows that refer to it (a commit before its steps) takes them
// back in order, whatever its foreign keys cascade. A row that is gone is
// skipped. Answers how many were written.
int rewrite_rows(SqliteConnection& connection, const std::vector<RowRewrite>& rewrites);

}  // namespace vellumor::persistence
