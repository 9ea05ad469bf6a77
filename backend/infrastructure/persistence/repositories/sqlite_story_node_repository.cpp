/*
 * Stores and reshapes the planning tree of a novel as rows of `story_nodes`. Single writes go
 * through with_connection, while batches, merge plans and range updates go through in_transaction
 * and commit or roll back as one. Statement texts and bound values both follow kStoryNodeColumns,
 * so the two stay in step. Reads append a condition to story_node_select() and turn each row into
 * a node with story_node_from_columns. Because deleting a row takes its subtree along, stored rows
 * are updated in place and a merge plan arranges its deletes around its other steps.
 */
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/repositories/story_node_rows.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Made on first use; a function-local static is initialised once even when several threads arrive
// together.
auto& sqlite_story_node_repository_log() {
  static auto logger = logging::get_logger("persistence.story_node_repository");
  return logger;
}

// Every column but `skip`, as "column = excluded.column" or "column = ?".
std::string assignments(std::initializer_list<std::string_view> skip, bool from_excluded) {
  // The pieces keep the order of kStoryNodeColumns, so the placeholders of the "= ?" form must be
  // bound in that same order, as update_values does.
  std::string text;
  for (std::string_view column : kStoryNodeColumns) {
    if (std::find(skip.begin(), skip.end(), column) != skip.end()) continue;
    // The comma goes before a piece and depends on the text so far, so a skipped first column
    // leaves no stray separator.
    if (!text.empty()) text += ", ";
    text += std::string(column) + (from_excluded ? " = excluded." + std::string(column) : " = ?");
  }
  return text;
}

// Insert or replace, done in place: a REPLACE would first delete the row and
// take the node's whole subtree with it through the cascading parent key.
const std::string& upsert_sql() {
  // The excluded.* names read the row the insert proposed, so the statement takes the same values
  // as story_node_insert() and no second set. Only `id` is skipped: on a conflict novel_id and
  // created_at are overwritten too, unlike in update_sql.
  static const std::string sql = story_node_insert() + " ON CONFLICT(id) DO UPDATE SET " +
                                 assignments({"id"}, /*from_excluded=*/true);
  return sql;
}

// Leaves id, novel_id and created_at alone, so an update can neither move a node to another novel
// nor change when it was created.
const std::string& update_sql() {
  static const std::string sql =
      "UPDATE story_nodes SET " +
      assignments({"id", "novel_id", "created_at"}, /*from_excluded=*/false) + " WHERE id = ?";
  return sql;
}

// The values of update_sql: every column but id, novel_id and created_at, then the id.
json update_values(const domain::StoryNode& node) {
  const json all = story_node_values(node);
  json values = json::array();
  for (std::size_t i = 0; i < kStoryNodeColumns.size(); ++i) {
    const std::string_view column = kStoryNodeColumns[i];
    // These names must match the ones update_sql skips. With one more or one fewer, every later
    // value would shift against its placeholder.
    if (column == "id" || column == "novel_id" || column == "created_at") continue;
    values.push_back(all[i]);
  }
  values.push_back(node.id);
  return values;
}

// A create of a merge plan as a node: the plan's defaults for what it leaves out.
domain::StoryNode node_of_create(const ordered_json& create) {
  ordered_json fields = create;
  const auto default_to = [&](const char* key, ordered_json value) {
    // A null counts as left out: {"number": null} becomes 0, while {"number": 5} and an explicit
    // empty text stay as given.
    if (!fields.contains(key) || fields[key].is_null()) fields[key] = std::move(value);
  };
  default_to("number", 0);
  default_to("description", "");
  default_to("planning_status", "ai_generated");
  default_to("planning_source", "ai_macro");
  default_to("word_count", 0);
  default_to("status", "draft");
  // Time stamps the plan may carry are dropped here, so from_dict builds the node without them.
  fields.erase("created_at");
  fields.erase("updated_at");
  return domain::StoryNode::from_dict(fields);
}

// Gathers all missing keys before throwing, so one message names them together: an update holding
// only "id" is reported with "title, order_index". Anything that is not an object lacks every key.
// A key that is present with null passes, since only presence is tested.
void require_keys(const ordered_json& map, std::initializer_list<const char*> keys) {
  std::string missing;
  for (const char* key : keys) {
    if (map.is_object() && map.contains(key)) continue;
    missing += missing.empty() ? key : std::string(", ") + key;
  }
  if (!missing.empty()) {
    throw std::invalid_argument(
        "合并规划时有一个叙事结构节点缺少必需的字段，叙事结构没有改动。请重新生成规划后重试（缺少字"
        "段：" +
        missing + "）");
  }
}

}  // namespace

SqliteStoryNodeRepository::SqliteStoryNodeRepository(DatabaseConnection& db) : db_(db) {}

SqliteStoryNodeRepository::SqliteStoryNodeRepository(const std::string& db_path)
    : db_(get_database(db_path)) {}

void SqliteStoryNodeRepository::in_transaction(const std::function<void(SqliteConnection&)>& work) {
  SqliteConnection& connection = db_.get_connection();
  // Immediate: the write lock is taken (or waited for) before the first read,
  // so what was read cannot change before it is written.
  Transaction transaction(connection, Transaction::Mode::kImmediate);
  work(connection);
  // An exception from `work` skips this line, and the transaction is rolled back as it leaves
  // scope uncommitted.
  transaction.commit();
}

// A plain insert: an id that is already stored fails on its constraint instead of being
// overwritten. Use update or save_batch for stored nodes. The returned reference is the caller's
// own argument.
const domain::StoryNode& SqliteStoryNodeRepository::save(const domain::StoryNode& node) {
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute(story_node_insert(), story_node_values(node));
  });
  return node;
}

// Stamps the caller's node before writing, so the node carries the new time even if the write then
// throws. An id that is not stored matches no row, which is not reported as an error.
domain::StoryNode& SqliteStoryNodeRepository::update(domain::StoryNode& node) {
  node.updated_at = domain::utcnow();
  db_.with_connection(
      [&](SqliteConnection& connection) { connection.execute(update_sql(), update_values(node)); });
  return node;
}

// Upserts the nodes in list order within one transaction. One kind of failure is tolerated, a
// foreign key error on a node whose novel is gone; any other exception rolls back the entire
// batch, nodes already written included.
const std::vector<domain::StoryNode>& SqliteStoryNodeRepository::save_batch(
    const std::vector<domain::StoryNode>& nodes) {
  // Returns before in_transaction, so an empty batch does not wait for the write lock.
  if (nodes.empty()) return nodes;
  in_transaction([&](SqliteConnection& connection) {
    for (const domain::StoryNode& node : nodes) {
      // Caught per node: SQLite undoes just the statement that broke a constraint and keeps the
      // transaction open, so the loop can go on with the next node.
      try {
        connection.execute(upsert_sql(), story_node_values(node));
      } catch (const SqliteError& e) {
        // The integrity kind alone is too broad, as it also covers constraints such as uniqueness.
        // The message text is what singles out a foreign key.
        const bool foreign_key =
            e.kind() == SqliteErrorKind::kIntegrity &&
            std::string_view(e.what()).find("FOREIGN KEY") != std::string_view::npos;
        if (!foreign_key) throw;
        // A planning run that outlived its book: skip its nodes, keep the rest.
        const bool novel_gone =
            !connection.execute("SELECT 1 FROM novels WHERE id = ?", json::array({node.novel_id}))
                 .fetchone();
        // The novel exists, so another key is broken, for instance a parent_id that names no row.
        // That is a real error of the batch and must not be skipped.
        if (!novel_gone) throw;
        VLOG_WARN(sqlite_story_node_repository_log(),
                  "save_batch: novel {} 已被删除，跳过 story_node {} 的写入", node.novel_id,
                  node.id);
      }
    }
  });
  // The list comes back unfiltered, so nodes that were skipped are still in it.
  return nodes;
}

// `where` becomes part of the statement text, so callers pass fixed text with exactly one
// placeholder, and what varies goes in `value`. Rows are converted one by one as they are read,
// and no match gives an empty vector.
std::vector<domain::StoryNode> SqliteStoryNodeRepository::query_nodes(std::string_view where,
                                                                      std::string_view value) {
  std::vector<domain::StoryNode> nodes;
  db_.get_connection().for_each_row(
      story_node_select() + std::string(where), json::array({std::string(value)}),
      [&](const RowView& row) { nodes.push_back(story_node_from_columns(row)); });
  return nodes;
}

std::optional<domain::StoryNode> SqliteStoryNodeRepository::get_by_id(std::string_view node_id) {
  auto nodes = query_nodes("WHERE id = ?", node_id);
  if (nodes.empty()) return std::nullopt;
  return std::move(nodes.front());
}

// The order runs across the whole novel, not within each parent, and nodes with equal order_index
// come in no set order.
std::vector<domain::StoryNode> SqliteStoryNodeRepository::get_by_novel(std::string_view novel_id) {
  return query_nodes("WHERE novel_id = ? ORDER BY order_index ASC", novel_id);
}

// The tree is built from the flat, ordered list of one query. A novel without nodes gives a tree
// with no nodes, not an error.
domain::StoryTree SqliteStoryNodeRepository::get_tree(std::string_view novel_id) {
  return domain::StoryTree{std::string(novel_id), get_by_novel(novel_id)};
}

// LIMIT 1 lets the search stop at the first match, and no node is built from it.
bool SqliteStoryNodeRepository::has_node_type(std::string_view novel_id, domain::NodeType type) {
  return db_
      .fetch_one("SELECT 1 AS found FROM story_nodes WHERE novel_id = ? AND node_type = ? LIMIT 1",
                 json::array({std::string(novel_id), std::string(domain::to_text(type))}))
      .has_value();
}

// Asks for every novel that has the type and filters in memory, which avoids a placeholder per
// requested id. With "a" and "b" requested and "a" and "c" found in the table, the result is
// {"a"}. Duplicates in `novel_ids` make no difference.
std::set<std::string> SqliteStoryNodeRepository::novels_with_node_type(
    const std::vector<std::string>& novel_ids, domain::NodeType type) {
  std::set<std::string> found;
  if (novel_ids.empty()) return found;
  const std::set<std::string> wanted(novel_ids.begin(), novel_ids.end());
  for (const Row& row :
       db_.fetch_all("SELECT DISTINCT novel_id FROM story_nodes WHERE node_type = ?",
                     json::array({std::string(domain::to_text(type))}))) {
    const auto& id = row["novel_id"];
    // The string check comes first because get<std::string>() throws on a value of another JSON
    // type, such as null.
    if (id.is_string() && wanted.count(id.get<std::string>()) > 0)
      found.insert(id.get<std::string>());
  }
  return found;
}

// Direct children only. A leaf and an unknown id both give an empty vector.
std::vector<domain::StoryNode> SqliteStoryNodeRepository::get_children(std::string_view parent_id) {
  return query_nodes("WHERE parent_id = ? ORDER BY order_index ASC", parent_id);
}

// Ordered by order_index, the place in the tree, whereas get_chapter_nodes_in_range orders by
// chapter number first.
std::vector<domain::StoryNode> SqliteStoryNodeRepository::get_chapters_by_novel(
    std::string_view novel_id) {
  return query_nodes("WHERE novel_id = ? AND node_type = 'chapter' ORDER BY order_index ASC",
                     novel_id);
}

std::vector<domain::StoryNode> SqliteStoryNodeRepository::get_structure_nodes(
    std::string_view novel_id) {
  return query_nodes(
      "WHERE novel_id = ? AND node_type IN ('part', 'volume', 'act') ORDER BY order_index ASC",
      novel_id);
}

namespace {

// A node whose metadata has a summary that is more than blanks: trimmed of
// every White_Space code point and the information separators, as the
// summary checks strip it.
std::string summarised(std::string_view alias) {
  // Each branch of the expression built here ends in 0 or 1, so callers can put NOT before it
  // without meeting NULL. Metadata that is NULL or not JSON, a missing summary and a summary that
  // is not text all give 0, as does {"summary": "  "}, whose trimmed length is 0.
  const std::string summary = fmt::format("json_extract({}.metadata, '$.summary')", alias);
  // CASE, not AND: json_type() fails on metadata that is not JSON, and only
  // CASE is sure not to reach it then.
  return fmt::format(
      "(CASE WHEN json_valid({0}.metadata) THEN CASE WHEN json_type({0}.metadata, '$.summary') = "
      "'text' THEN "
      "length(trim({1}, char(9, 10, 11, 12, 13, 28, 29, 30, 31, 32, 133, 160, 5760, 8192, 8193, "
      "8194, 8195, 8196, "
      "8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288))) > 0 ELSE 0 END ELSE 0 "
      "END)",
      alias, summary);
}

}  // namespace

// Finds the nodes to look at once `completed_chapters` chapters are done. With 20 done, an act
// ending at 18 is due if it has no summary, and a volume ending at exactly 20 is due even if it
// has one. Parts are due until summarised, wherever they end. The last volume of an unsummarised
// part, by number and then order_index, comes along as well. A node that meets several of the
// conditions is returned once.
std::vector<domain::StoryNode> SqliteStoryNodeRepository::get_structure_nodes_due(
    std::string_view novel_id, int completed_chapters) {
  // The parameters are numbered because each is used several times but bound once. {0} tests the
  // candidate row and {1} its parent part, so the aliases given to summarised() must match those
  // in the text.
  static const std::string where = fmt::format(
      "WHERE novel_id = ?1 AND ("
      "(node_type IN ('volume', 'act') AND chapter_end <= ?2 AND NOT {0}) "
      "OR (node_type = 'volume' AND chapter_end = ?2) "
      "OR (node_type = 'part' AND NOT {0}) "
      "OR (node_type = 'volume' AND parent_id IN (SELECT p.id FROM story_nodes p WHERE p.novel_id "
      "= ?1 AND "
      "p.node_type = 'part' AND NOT {1}) AND NOT EXISTS (SELECT 1 FROM story_nodes w WHERE "
      "w.novel_id = ?1 AND "
      "w.node_type = 'volume' AND w.parent_id = story_nodes.parent_id AND (w.number > "
      "story_nodes.number OR "
      "(w.number = story_nodes.number AND w.order_index > story_nodes.order_index))))"
      ") ORDER BY order_index ASC",
      summarised("story_nodes"), summarised("p"));
  std::vector<domain::StoryNode> nodes;
  // Runs its own query because query_nodes binds a single text value and this condition needs two.
  db_.get_connection().for_each_row(
      story_node_select() + where, json::array({std::string(novel_id), completed_chapters}),
      [&](const RowView& row) { nodes.push_back(story_node_from_columns(row)); });
  return nodes;
}

// Both ends are included: 3 to 5 gives chapters 3, 4 and 5. If `first` is greater than `last`,
// nothing matches.
std::vector<domain::StoryNode> SqliteStoryNodeRepository::get_chapter_nodes_in_range(
    std::string_view novel_id, int first, int last) {
  std::vector<domain::StoryNode> nodes;
  db_.get_connection().for_each_row(
      story_node_select() +
          "WHERE novel_id = ? AND node_type = 'chapter' AND number BETWEEN ? AND ? ORDER BY number "
          "ASC, order_index ASC",
      json::array({std::string(novel_id), first, last}),
      [&](const RowView& row) { nodes.push_back(story_node_from_columns(row)); });
  return nodes;
}

// False means the id was not stored. Otherwise the node is gone, together with everything below
// it.
bool SqliteStoryNodeRepository::delete_(std::string_view node_id) {
  std::int64_t deleted = 0;
  db_.with_connection([&](SqliteConnection& connection) {
    deleted =
        connection
            .execute("DELETE FROM story_nodes WHERE id = ?", json::array({std::string(node_id)}))
            .rowcount();
  });
  return deleted > 0;
}

int SqliteStoryNodeRepository::delete_by_novel(std::string_view novel_id) {
  std::int64_t deleted = 0;
  db_.with_connection([&](SqliteConnection& connection) {
    deleted = connection
                  .execute("DELETE FROM story_nodes WHERE novel_id = ?",
                           json::array({std::string(novel_id)}))
                  .rowcount();
  });
  return static_cast<int>(deleted);
}

// Works in the order deletes of reused ids, creates, updates, other deletes. Take deletes {v1,
// v2}, a create of v1 and an update that puts act a1, until now under v2, under v1. The old v1
// goes, the new v1 is inserted, a1 moves to it, and v2 is then removed without taking a1 along.
void SqliteStoryNodeRepository::apply_merge_plan(const std::vector<ordered_json>& creates,
                                                 const std::vector<ordered_json>& updates,
                                                 const std::vector<std::string>& deletes) {
  in_transaction([&](SqliteConnection& connection) {
    // The ids travel as the text of one JSON array that json_each unfolds into rows, so a single
    // placeholder serves a list of any length.
    const auto delete_ids = [&](const std::vector<std::string>& ids) {
      if (ids.empty()) return;
      connection.execute("DELETE FROM story_nodes WHERE id IN (SELECT value FROM json_each(?))",
                         json::array({json(ids).dump()}));
    };
    // An id that is deleted and created again goes first, so the create can
    // take it over. The other deletes wait until the updates have moved every
    // kept node away from them: a delete takes the subtree with it, and a
    // kept act under a dropped volume would vanish with it.
    std::set<std::string> created_ids;
    // Collected before the first delete, since the split below depends on it. A create without an
    // id is passed over here and rejected by require_keys later.
    for (const ordered_json& create : creates) {
      if (const auto id = create.find("id"); id != create.end() && id->is_string())
        created_ids.insert(id->get<std::string>());
    }
    std::vector<std::string> early_deletes;
    std::vector<std::string> late_deletes;
    for (const std::string& id : deletes)
      (created_ids.count(id) != 0 ? early_deletes : late_deletes).push_back(id);
    delete_ids(early_deletes);
    for (const ordered_json& create : creates) {
      require_keys(create, {"id", "novel_id", "node_type", "title", "order_index"});
      // A plain insert, so an id that is still stored and not among the deletes fails and undoes
      // the plan.
      connection.execute(story_node_insert(), story_node_values(node_of_create(create)));
    }
    const std::string now = timestamps::iso_local_naive();
    for (const ordered_json& update : updates) {
      require_keys(update, {"id", "title", "order_index"});
      // A description that is missing or null is written as empty text, so an update without one
      // clears what was stored. An id that is not stored changes nothing.
      const auto description = update.find("description");
      connection.execute(
          "UPDATE story_nodes SET title = ?, description = ?, order_index = ?, updated_at = ? "
          "WHERE id = ?",
          json::array({json(update.at("title")),
                       description == update.end() || description->is_null() ? json("")
                                                                             : json(*description),
                       json(update.at("order_index")), now, json(update.at("id"))}));
      // Parent and number are optional: a kept node takes its new place.
      if (const auto parent = update.find("parent_id"); parent != update.end()) {
        // A null parent is written as NULL and makes the node a root; leaving the key out keeps
        // the old parent.
        connection.execute("UPDATE story_nodes SET parent_id = ? WHERE id = ?",
                           json::array({json(*parent), json(update.at("id"))}));
      }
      // Unlike the parent, a null does not clear the number. Null, text and 3.0 are no JSON
      // integers and leave the stored value, and the same holds for suggested_chapter_count below.
      if (const auto number = update.find("number");
          number != update.end() && number->is_number_integer()) {
        connection.execute("UPDATE story_nodes SET number = ? WHERE id = ?",
                           json::array({json(*number), json(update.at("id"))}));
      }
      if (const auto count = update.find("suggested_chapter_count");
          count != update.end() && count->is_number_integer()) {
        connection.execute("UPDATE story_nodes SET suggested_chapter_count = ? WHERE id = ?",
                           json::array({json(*count), json(update.at("id"))}));
      }
    }
    delete_ids(late_deletes);
  });
}

// Gives each parent the smallest start and the largest end among its direct children: acts of
// chapters 1 to 5 and 6 to 10 make their volume 1 to 10. If the acts themselves have just been
// widened from their chapters, the volume follows with the next call.
void SqliteStoryNodeRepository::update_chapter_ranges(std::string_view novel_id) {
  in_transaction([&](SqliteConnection& connection) {
    const Rows rows =
        connection
            .execute(
                "SELECT id, parent_id, chapter_start, chapter_end, node_type FROM story_nodes "
                "WHERE novel_id = ? ORDER BY order_index",
                json::array({std::string(novel_id)}))
            .fetchall();
    // The two ends are tracked apart, as they may come from different children and either may be
    // missing.
    struct Span {
      std::optional<std::int64_t> start;
      std::optional<std::int64_t> end;
    };
    // Ranges as they were before the call: one level moves up per call.
    std::map<std::string, Span> by_parent;
    for (const Row& row : rows) {
      // Roots have no parent to widen.
      if (!row["parent_id"].is_string()) continue;
      Span& span = by_parent[row["parent_id"].get<std::string>()];
      // A missing bound is ignored. Read as 0, it would pull the parent's start down to 0.
      if (row["chapter_start"].is_number_integer()) {
        const auto start = row["chapter_start"].get<std::int64_t>();
        span.start = span.start ? std::min(*span.start, start) : start;
      }
      if (row["chapter_end"].is_number_integer()) {
        const auto end = row["chapter_end"].get<std::int64_t>();
        span.end = span.end ? std::max(*span.end, end) : end;
      }
    }
    const std::string now = timestamps::iso_local_naive();
    for (const auto& [parent_id, span] : by_parent) {
      // Without both ends the parent keeps its stored range. Nodes without children are not in the
      // map at all, so they keep theirs too.
      if (!span.start || !span.end) continue;
      connection.execute(
          "UPDATE story_nodes SET chapter_start = ?, chapter_end = ?, updated_at = ? WHERE id = ?",
          json::array({*span.start, *span.end, now, parent_id}));
    }
  });
}

// Replaces plain, case-sensitive substrings in three text columns and returns the number of rows
// changed, not of occurrences. With "Ann" to "Bea", a title "Ann and Ann" counts once. The
// updated_at column is left as it is.
int SqliteStoryNodeRepository::bulk_replace_text_sync(std::string_view novel_id,
                                                      std::string_view old_name,
                                                      std::string_view new_name) {
  // Nothing to replace, so no row is written or counted.
  if (old_name.empty() || old_name == new_name) return 0;
  std::int64_t changed = 0;
  db_.with_connection([&](SqliteConnection& connection) {
    // instr, not LIKE: a name may hold "%" or "_".
    changed =
        connection
            .execute(
                "UPDATE story_nodes SET title = REPLACE(title, ?1, ?2), "
                "description = REPLACE(description, ?1, ?2), outline = REPLACE(outline, ?1, ?2) "
                "WHERE novel_id = ?3 AND (instr(title, ?1) > 0 OR instr(description, ?1) > 0 "
                "OR instr(outline, ?1) > 0)",
                json::array({std::string(old_name), std::string(new_name), std::string(novel_id)}))
            .rowcount();
  });
  return static_cast<int>(changed);
}

}  // namespace vellumor::persistence
