/*
 * Each row is read whole into a JSON object, deleted by rowid and inserted again from that
 * object's keys, with `stored` carrying the rows through the three steps.
 */
#include "infrastructure/persistence/database/row_rewrite.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace vellumor::persistence {

namespace {

using nlohmann::json;

// The alias gives the rowid its own key in the row's JSON, so the insert can tell it from the
// table's columns.
constexpr const char* kRowidColumn = "kept_rowid";

std::string quoted(const std::string& name) {
  std::string text = "\"";
  for (const char c : name) {
    text += c;
    // A quote inside a name is doubled: a"b becomes "a""b".
    if (c == '"') text += '"';
  }
  return text + "\"";
}

}  // namespace

int rewrite_rows(SqliteConnection& connection, const std::vector<RowRewrite>& rewrites) {
  std::vector<std::pair<const RowRewrite*, json>> stored;
  for (const RowRewrite& rewrite : rewrites) {
    auto row = connection
                   .execute(fmt::format("SELECT rowid AS {}, * FROM {} WHERE id = ?", kRowidColumn,
                                        quoted(rewrite.table)),
                            json::array({rewrite.id}))
                   .fetchone();
    if (row) stored.emplace_back(&rewrite, std::move(*row));
  }
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    connection.execute(fmt::format("DELETE FROM {} WHERE rowid = ?", quoted(it->first->table)),
                       json::array({it->second[kRowidColumn]}));
  }
  for (const auto& [rewrite, row] : stored) {
    std::string names = "rowid";
    std::string marks = "?";
    json params = json::array({row[kRowidColumn]});
    // Names, marks and params grow together, so key order doesn't matter: columns `body` and `id`
    // give `rowid, "body", "id"` with three marks. A replacement for a column the row lacks is
    // ignored.
    for (const auto& [column, value] : row.items()) {
      if (column == kRowidColumn) continue;
      names += ", " + quoted(column);
      marks += ", ?";
      const auto replaced = rewrite->columns.find(column);
      params.push_back(replaced != rewrite->columns.end() ? *replaced : value);
    }
    connection.execute(
        fmt::format("INSERT INTO {} ({}) VALUES ({})", quoted(rewrite->table), names, marks),
        params);
  }
  return static_cast<int>(stored.size());
}

}  // namespace vellumor::persistence
