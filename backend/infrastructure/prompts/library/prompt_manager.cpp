/*
 * Reads and edits a SQLite prompt library in which a node row names its active row in
 * prompt_versions, and the prompt texts live in the version rows. Readers turn rows into info
 * structs and, where the texts are wanted, fill in the active versions with a second statement.
 * Writers open a WriteScope on the calling thread's connection, do their checks and inserts inside
 * it and commit. Node edits then return through get_node, which runs the seeding step first and
 * rereads the stored state. An edit or a rollback adds a version row and moves the node's pointer,
 * leaving the older version rows untouched.
 */
#include "infrastructure/prompts/library/prompt_manager.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/prompts/library/legacy_format.h"
#include "infrastructure/prompts/library/library_writes.h"
#include "infrastructure/prompts/library/row_values.h"
#include "infrastructure/prompts/packages/prompt_package_loader.h"

namespace vellumor::infrastructure::prompts {

using nlohmann::json;

namespace {

// Ends before any WHERE, so callers append their own conditions and ordering and must use the
// alias n. The count is a subquery rather than a join, so a node without versions still yields a
// row, with version_count 0.
constexpr const char* kNodeColumns =
    "SELECT n.*, (SELECT COUNT(*) FROM prompt_versions v WHERE v.node_id = n.id) AS version_count "
    "FROM prompt_nodes n";

// A LIKE pattern that matches `text` anywhere, with its own wildcards taken
// literally (escape character "\").
std::string contains_pattern(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    // The escape sign itself is escaped too, otherwise a backslash in the search text would
    // swallow the character after it. For example, 50%_a becomes %50\%\_a%, where just the outer
    // two percent signs act as wildcards. The statement must name the same character in its ESCAPE
    // clause.
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

// The nodes come back without their active version's texts, since the row holds just the version
// id; attach_active_versions fills those in where they are needed.
std::vector<NodeInfo> nodes_from_rows(const persistence::Rows& rows) {
  std::vector<NodeInfo> nodes;
  nodes.reserve(rows.size());
  for (const auto& row : rows) nodes.push_back(NodeInfo::from_row(row));
  return nodes;
}

}  // namespace

DuplicateNodeKeyError::DuplicateNodeKeyError(const std::string& node_key)
    : std::runtime_error("提示词节点键“" + node_key + "”已存在，请换一个键名") {}

VersionNotFoundError::VersionNotFoundError() : std::invalid_argument("版本不存在") {}

OrderedJson PromptStats::to_dict() const {
  OrderedJson counts = OrderedJson::object();
  // The pairs become one JSON object keyed by category. An ordered object keeps insertion order,
  // so the keys stay in the order in which get_stats read them.
  for (const auto& [category, count] : categories) counts[category] = count;
  return OrderedJson{{"total_nodes", total_nodes},       {"total_templates", total_templates},
                     {"total_versions", total_versions}, {"builtin_count", builtin_count},
                     {"custom_count", custom_count},     {"categories", counts}};
}

// The package folder is settled once here, with an empty path replaced by the default one, while a
// null database pointer is kept as it is and resolved later by database().
PromptManager::PromptManager(persistence::DatabaseConnection* db, std::filesystem::path package_dir)
    : db_(db), package_dir_(package_dir.empty() ? default_package_dir() : std::move(package_dir)) {}

persistence::DatabaseConnection& PromptManager::database() const {
  // Resolved at each call rather than in the constructor, so building a manager does not itself
  // ask for the default database.
  return db_ != nullptr ? *db_ : persistence::get_database();
}

// ---------------------------------------------------------------- templates

std::vector<TemplateInfo> PromptManager::list_templates() {
  std::vector<TemplateInfo> templates;
  // The count is a correlated subquery, so a template that has no nodes is still listed, with
  // node_count 0.
  for (const auto& row : database().fetch_all(
           "SELECT t.*, (SELECT COUNT(*) FROM prompt_nodes n WHERE n.template_id = t.id) AS "
           "node_count "
           "FROM prompt_templates t ORDER BY t.is_builtin DESC, t.created_at ASC")) {
    templates.push_back(TemplateInfo::from_row(row));
  }
  return templates;
}

std::optional<TemplateInfo> PromptManager::get_template(const std::string& template_id) {
  auto row = database().fetch_one(
      "SELECT t.*, (SELECT COUNT(*) FROM prompt_nodes n WHERE n.template_id = t.id) AS node_count "
      "FROM prompt_templates t WHERE t.id = ?",
      json::array({template_id}));
  if (!row) return std::nullopt;
  return TemplateInfo::from_row(*row);
}

TemplateInfo PromptManager::create_template(const std::string& name, const std::string& description,
                                            const std::string& category) {
  // The version, author, icon and color written below are the defaults that TemplateInfo carries;
  // the caller sets just name, description and category. The row is stored with is_builtin 0 and
  // empty metadata, and one stamp serves as both creation and update time.
  TemplateInfo info;
  info.id = ids::hex12();
  info.name = name;
  info.description = description;
  info.category = category;
  const std::string stamp = library_now();
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  connection.execute(
      "INSERT INTO prompt_templates (id, name, description, category, version, author, icon, "
      "color, is_builtin, "
      "metadata, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, '{}', ?, ?)",
      json::array({info.id, info.name, info.description, info.category, info.version, info.author,
                   info.icon, info.color, stamp, stamp}));
  scope.commit();
  return info;
}

// ---------------------------------------------------------------- nodes

void PromptManager::attach_active_versions(std::vector<NodeInfo>& nodes) {
  json version_ids = json::array();
  // Nodes with an empty active_version_id are left out of the query, and when no id remains the
  // database is not asked at all.
  for (const auto& node : nodes) {
    if (!node.active_version_id.empty()) version_ids.push_back(node.active_version_id);
  }
  if (version_ids.empty()) return;
  // One statement for the whole list: the ids travel as one JSON array.
  std::map<std::string, VersionInfo> versions;
  // Binding the ids as one JSON text keeps the statement at a single placeholder however long the
  // list is, so the SQL text stays the same and SQLite's limit on bound parameters does not
  // matter. Two ids travel as ["a","b"], which json_each unfolds into two rows.
  for (const auto& row : database().fetch_all(
           "SELECT * FROM prompt_versions WHERE id IN (SELECT value FROM json_each(?))",
           json::array({version_ids.dump()}))) {
    auto version = VersionInfo::from_row(row);
    versions.emplace(version.id, std::move(version));
  }
  for (auto& node : nodes) {
    // The rows arrive in no particular order, so they are matched by id through the map. A node
    // whose id found no row keeps active_version as it was.
    auto found = versions.find(node.active_version_id);
    if (found != versions.end()) node.active_version = found->second;
  }
}

std::vector<NodeInfo> PromptManager::list_nodes(const std::string& category,
                                                const std::string& template_id,
                                                bool include_versions) {
  std::string sql = kNodeColumns;
  std::vector<std::string> conditions;
  // Conditions and params must grow together, because the placeholders are positional: with both
  // filters set, category is bound to the first ? and template_id to the second.
  json params = json::array();
  if (!category.empty()) {
    conditions.push_back("n.category = ?");
    params.push_back(category);
  }
  if (!template_id.empty()) {
    conditions.push_back("n.template_id = ?");
    params.push_back(template_id);
  }
  if (!conditions.empty()) sql += " WHERE " + text::join(conditions, " AND ");
  sql += " ORDER BY n.sort_order, n.node_key";
  auto nodes = nodes_from_rows(database().fetch_all(sql, params));
  // The versions cost a second statement, so a caller that needs just the node fields can leave
  // them out.
  if (include_versions) attach_active_versions(nodes);
  return nodes;
}

// Reads without seeding, unlike get_node. The column is picked from two fixed fragments and the
// caller's value is bound, so it does not become part of the SQL text.
std::optional<NodeInfo> PromptManager::read_node(const std::string& key_or_id, bool by_key) {
  const std::string sql =
      std::string(kNodeColumns) + (by_key ? " WHERE n.node_key = ?" : " WHERE n.id = ?");
  auto row = database().fetch_one(sql, json::array({key_or_id}));
  if (!row) return std::nullopt;
  // A list of one lets the single read share attach_active_versions with the list reads.
  std::vector<NodeInfo> nodes{NodeInfo::from_row(*row)};
  attach_active_versions(nodes);
  return std::move(nodes.front());
}

std::optional<NodeInfo> PromptManager::get_node(const std::string& key_or_id, bool by_key) {
  // The result is ignored on purpose of reading: false means no node folder was found, and the
  // lookup then works with what the library already holds. An error thrown by the seeding passes
  // through to the caller.
  ensure_seeded();
  return read_node(key_or_id, by_key);
}

std::vector<NodeInfo> PromptManager::search_nodes(const std::string& query) {
  // The needle is lowered here and the columns in SQL, so both sides are compared in lower case.
  // Text made up of blanks counts as empty and gives the full list, with versions attached like
  // the search results.
  const std::string needle = text::to_lower(text::strip(query));
  if (needle.empty()) return list_nodes("", "", true);
  const std::string pattern = contains_pattern(needle);
  // ?1 is a numbered parameter, so the one bound pattern serves all five comparisons. The tags
  // column is matched as stored JSON text, which means that brackets, quotes and commas in it can
  // match as well.
  auto nodes = nodes_from_rows(database().fetch_all(
      std::string(kNodeColumns) +
          " WHERE LOWER(n.name) LIKE ?1 ESCAPE '\\' OR LOWER(n.description) LIKE ?1 ESCAPE '\\'"
          " OR LOWER(n.source) LIKE ?1 ESCAPE '\\' OR LOWER(n.node_key) LIKE ?1 ESCAPE '\\'"
          " OR LOWER(n.tags) LIKE ?1 ESCAPE '\\' ORDER BY n.sort_order",
      json::array({pattern})));
  attach_active_versions(nodes);
  return nodes;
}

NodeInfo PromptManager::create_node(const std::string& template_id, const std::string& node_key,
                                    const std::string& name, const std::string& system_prompt,
                                    const std::string& user_template, const NewNodeFields& fields) {
  // Both ids are made before the inserts because the two rows refer to each other: the node stores
  // the version id as its active version, and the version stores the node id.
  const std::string node_id = ids::hex12();
  const std::string version_id = ids::hex12();
  const std::string stamp = library_now();
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  // The check runs inside the write transaction, so no other connection can insert the same key
  // between it and the insert below. On a throw, the scope's destructor rolls back a transaction
  // that it opened itself.
  if (connection.execute("SELECT 1 FROM prompt_nodes WHERE node_key = ?", json::array({node_key}))
          .fetchone()) {
    throw DuplicateNodeKeyError(node_key);
  }
  // An absent contract field is stored as NULL, which keeps it distinct from one given as an empty
  // text.
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
  };
  // Values are brought into a storable form here: an empty output_format becomes "text", and tags
  // or variables that are not a JSON array are stored as an empty list. The node is marked as not
  // built-in, with sort_order 0.
  connection.execute(
      "INSERT INTO prompt_nodes (id, template_id, node_key, name, description, category, source, "
      "output_format, "
      "contract_module, contract_model, tags, variables, is_builtin, sort_order, "
      "active_version_id, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, ?)",
      json::array(
          {node_id, template_id, node_key, name, fields.description, fields.category, fields.source,
           fields.output_format.empty() ? std::string("text") : fields.output_format,
           optional_text(fields.contract_module), optional_text(fields.contract_model),
           json_column(fields.tags.is_array() ? fields.tags : OrderedJson::array()),
           json_column(fields.variables.is_array() ? fields.variables : OrderedJson::array()),
           version_id, stamp, stamp}));
  connection.execute(
      "INSERT INTO prompt_versions (id, node_id, version_number, system_prompt, user_template, "
      "change_summary, "
      "created_by, created_at) VALUES (?, ?, 1, ?, ?, '初始版本', 'user', ?)",
      json::array({version_id, node_id, system_prompt, user_template, stamp}));
  scope.commit();
  return *get_node(node_id, /*by_key=*/false);
}

bool PromptManager::delete_node(const std::string& node_id) {
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  // Versions first: the schema cascades, but a connection without foreign
  // keys switched on must not leave orphans either.
  connection.execute("DELETE FROM prompt_versions WHERE node_id = ?", json::array({node_id}));
  // The result depends on the node row alone. For an unknown id this count is 0 and the method
  // returns false, even if version rows were removed by the statement above.
  const auto deleted =
      connection.execute("DELETE FROM prompt_nodes WHERE id = ?", json::array({node_id}))
          .rowcount();
  scope.commit();
  return deleted > 0;
}

// ---------------------------------------------------------------- versions

std::vector<VersionInfo> PromptManager::get_node_versions(const std::string& node_id) {
  std::vector<VersionInfo> versions;
  for (const auto& row : database().fetch_all(
           "SELECT * FROM prompt_versions WHERE node_id = ? ORDER BY version_number DESC",
           json::array({node_id}))) {
    versions.push_back(VersionInfo::from_row(row));
  }
  return versions;
}

std::optional<VersionInfo> PromptManager::get_version(const std::string& version_id) {
  auto row =
      database().fetch_one("SELECT * FROM prompt_versions WHERE id = ?", json::array({version_id}));
  if (!row) return std::nullopt;
  return VersionInfo::from_row(*row);
}

std::optional<NodeInfo> PromptManager::update_node(const std::string& node_id,
                                                   const NodeEdit& edit) {
  auto& connection = database().get_connection();
  {
    // Reading the highest number, copying the active texts and inserting the new version have to
    // share this transaction; split apart, two edits could pick the same number or build on a text
    // that is no longer active.
    WriteScope scope(connection);
    auto node_row = connection
                        .execute("SELECT active_version_id FROM prompt_nodes WHERE id = ?",
                                 json::array({node_id}))
                        .fetchone();
    // Leaving here destroys the scope without a commit, before any statement has written.
    if (!node_row) return std::nullopt;
    // Taken from the highest number and not from a count of rows, so gaps do no harm: with
    // versions 1, 2 and 5 the next is 6. A node without versions gets 1.
    const int number = highest_version_number(connection, node_id) + 1;
    std::string active_system;
    std::string active_user;
    // These texts stand in for whichever prompt the edit leaves out. If the active version has no
    // row, both stay empty.
    if (auto active =
            connection
                .execute("SELECT system_prompt, user_template FROM prompt_versions WHERE id = ?",
                         json::array({row_text(*node_row, "active_version_id")}))
                .fetchone()) {
      active_system = row_text(*active, "system_prompt");
      active_user = row_text(*active, "user_template");
    }
    const std::string version_id = ids::hex12();
    const std::string stamp = library_now();
    const std::string summary =
        edit.change_summary.empty() ? fmt::format("v{} 编辑", number) : edit.change_summary;
    // A version is added even when the edit changes just metadata; it then repeats both active
    // texts. value_or tells absent from empty: an absent system_prompt copies the active one,
    // while a present empty one is stored as empty.
    connection.execute(
        "INSERT INTO prompt_versions (id, node_id, version_number, system_prompt, user_template, "
        "change_summary, "
        "created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, 'user', ?)",
        json::array({version_id, node_id, number, edit.system_prompt.value_or(active_system),
                     edit.user_template.value_or(active_user), summary, stamp}));

    // The SET list comes only from this fixed set of columns.
    std::string assignments = "active_version_id = ?, updated_at = ?";
    // The order of params must follow the placeholders. An edit of name and tags gives
    // "active_version_id = ?, updated_at = ?, name = ?, tags = ?" with the version id, stamp, name
    // and tags, and node_id goes in last for the WHERE.
    json params = json::array({version_id, stamp});
    // Adds the column and its value in one step, which keeps the two lists aligned. The column
    // name goes straight into the SQL, so it must stay a literal from the calls below; the value
    // is bound.
    auto set = [&](const char* column, json value) {
      assignments += fmt::format(", {} = ?", column);
      params.push_back(std::move(value));
    };
    if (edit.name && !edit.name->empty()) set("name", *edit.name);
    if (edit.description) set("description", *edit.description);
    if (edit.tags) set("tags", json_column(*edit.tags));
    if (edit.variables) set("variables", json_column(*edit.variables));
    if (edit.output_format) set("output_format", *edit.output_format);
    if (edit.contract_module) set("contract_module", *edit.contract_module);
    if (edit.contract_model) set("contract_model", *edit.contract_model);
    if (edit.source) set("source", *edit.source);
    if (edit.category) set("category", *edit.category);
    params.push_back(node_id);
    connection.execute("UPDATE prompt_nodes SET " + assignments + " WHERE id = ?", params);
    scope.commit();
  }
  // Called after the block has closed the scope, because get_node may start the seeding, which
  // runs in a transaction of its own.
  return get_node(node_id, /*by_key=*/false);
}

std::optional<NodeInfo> PromptManager::rollback_node(const std::string& node_id,
                                                     const std::string& version_id) {
  auto& connection = database().get_connection();
  {
    WriteScope scope(connection);
    auto target =
        connection.execute("SELECT * FROM prompt_versions WHERE id = ?", json::array({version_id}))
            .fetchone();
    // A version of another node is refused like a missing one: copying it
    // would give this node a foreign text under a misleading summary.
    if (!target || row_text(*target, "node_id") != node_id) return std::nullopt;
    const auto source = VersionInfo::from_row(*target);
    // History moves forward on a rollback: going back to version 2 when the highest is 5 adds
    // version 6 with the texts of 2 and the summary "回滚到 v2", and versions 3 to 5 remain. Name,
    // tags and the other node fields are not restored, since versions do not carry them.
    const int number = highest_version_number(connection, node_id) + 1;
    const std::string new_id = ids::hex12();
    const std::string stamp = library_now();
    connection.execute(
        "INSERT INTO prompt_versions (id, node_id, version_number, system_prompt, user_template, "
        "change_summary, "
        "created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, 'user', ?)",
        json::array({new_id, node_id, number, source.system_prompt, source.user_template,
                     fmt::format("回滚到 v{}", source.version_number), stamp}));
    // The pointer goes to the new copy and not to the version that was asked for, so the active
    // version is again the one with the highest number.
    connection.execute("UPDATE prompt_nodes SET active_version_id = ?, updated_at = ? WHERE id = ?",
                       json::array({new_id, stamp, node_id}));
    scope.commit();
  }
  return get_node(node_id, /*by_key=*/false);
}

OrderedJson PromptManager::compare_versions(const std::string& version_id_1,
                                            const std::string& version_id_2) {
  auto first = get_version(version_id_1);
  auto second = get_version(version_id_2);
  // One missing id is enough to throw. The two versions are not required to belong to the same
  // node.
  if (!first || !second) throw VersionNotFoundError();
  // v1 and v2 follow the argument order, not the version numbers. The diff holds two flags from an
  // exact text comparison, so a change in white space counts as a change.
  return OrderedJson{{"v1", first->to_detail_dict()},
                     {"v2", second->to_detail_dict()},
                     {"diff",
                      {{"system_changed", first->system_prompt != second->system_prompt},
                       {"user_changed", first->user_template != second->user_template}}}};
}

// ---------------------------------------------------------------- reading

std::optional<OrderedJson> PromptManager::render(const std::string& node_key,
                                                 const OrderedJson& variables) {
  // Looks up by key through get_node, so a first render can trigger the seeding. Both texts are
  // then filled from the same variables.
  auto node = get_node(node_key);
  if (!node) return std::nullopt;
  return OrderedJson{{"system", legacy_format(node->get_active_system(), variables)},
                     {"user", legacy_format(node->get_active_user_template(), variables)}};
}

PromptStats PromptManager::get_stats() {
  PromptStats stats;
  // One statement with four subqueries, so the totals are read from the same state of the database
  // and the subtraction below cannot mix two states.
  auto totals = database().fetch_one(
      "SELECT (SELECT COUNT(*) FROM prompt_nodes) AS total_nodes, "
      "(SELECT COUNT(*) FROM prompt_templates) AS total_templates, "
      "(SELECT COUNT(*) FROM prompt_versions) AS total_versions, "
      "(SELECT COUNT(*) FROM prompt_nodes WHERE is_builtin = 1) AS builtin_count");
  if (totals) {
    stats.total_nodes = static_cast<int>(row_int(*totals, "total_nodes", 0));
    stats.total_templates = static_cast<int>(row_int(*totals, "total_templates", 0));
    stats.total_versions = static_cast<int>(row_int(*totals, "total_versions", 0));
    stats.builtin_count = static_cast<int>(row_int(*totals, "builtin_count", 0));
  }
  // Derived rather than queried: 12 nodes of which 9 are built-in give 3 custom ones.
  stats.custom_count = stats.total_nodes - stats.builtin_count;
  // Grouping gives one entry per stored category, so a category without nodes is absent here;
  // get_categories_info supplies the zeros for the built-in ones.
  for (const auto& row : database().fetch_all("SELECT category, COUNT(*) AS count FROM "
                                              "prompt_nodes GROUP BY category ORDER BY category")) {
    stats.categories.emplace_back(row_text(row, "category"),
                                  static_cast<int>(row_int(row, "count", 0)));
  }
  return stats;
}

std::vector<std::pair<std::string, std::vector<NodeInfo>>> PromptManager::get_nodes_by_category() {
  std::vector<std::pair<std::string, std::vector<NodeInfo>>> groups;
  std::map<std::string, std::size_t> index;
  for (auto& node : list_nodes("", "", true)) {
    // emplace offers the position a new group would take and keeps the old position if the
    // category is known. For nodes in categories a, b, a the map holds a at 0 and b at 1, and the
    // third node joins group 0. Nodes keep their list_nodes order within a group.
    auto [found, inserted] = index.emplace(node.category, groups.size());
    if (inserted) groups.emplace_back(node.category, std::vector<NodeInfo>{});
    groups[found->second].second.push_back(std::move(node));
  }
  return groups;
}

OrderedJson PromptManager::get_categories_info() {
  const auto stats = get_stats();
  OrderedJson list = OrderedJson::array();
  // The built-in list decides what is reported and in which order. A built-in category without
  // nodes gets 0, and nodes stored under some other category do not show up here, though get_stats
  // counts them.
  for (const auto& category : builtin_categories()) {
    auto entry = category.to_dict();
    int count = 0;
    for (const auto& [key, value] : stats.categories) {
      if (key == category.key) count = value;
    }
    entry["count"] = count;
    list.push_back(std::move(entry));
  }
  return list;
}

PromptManager& get_prompt_manager() {
  // A function-local static: created once, thread-safe.
  static PromptManager manager;
  return manager;
}

}  // namespace vellumor::infrastructure::prompts
