/*
 * Writes prompt nodes and versions to the library's SQLite tables from JSON records. The record
 * helpers decide what a missing or null field becomes, and insert_record_node() and
 * update_node_metadata() build their column values with them. Neither of the two begins or commits
 * a transaction; that is left to the caller, for whom WriteScope starts one or joins the one
 * already open.
 */
#include "infrastructure/prompts/library/library_writes.h"

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/prompts/library/row_values.h"

namespace vellumor::infrastructure::prompts {

std::string library_now() { return timestamps::iso_local_naive(); }

std::string json_column(const OrderedJson& value) { return json_text::dump_unescaped(value); }

// Sorted keys make the text independent of key order: [{"b":1,"a":2}] and [{"a":2,"b":1}] compare
// equal. The order of the array's entries still counts.
std::string variables_compare_text(const OrderedJson& variables) {
  if (!variables.is_array()) return "[]";
  return json_text::dump(variables, {.sort_keys = true});
}

// A missing key, a null and a record that is not an object all give "", so a caller cannot tell
// them from an empty text.
std::string record_text(const OrderedJson& record, const char* key) {
  if (!record.is_object()) return "";
  auto found = record.find(key);
  if (found == record.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : text::str(*found);
}

// The fallback also replaces an empty text: a category of "" is stored as "generation".
std::string record_text_or(const OrderedJson& record, const char* key, const char* fallback) {
  std::string value = record_text(record, key);
  return value.empty() ? std::string(fallback) : value;
}

// Gives 0 for a node without versions, so adding one yields 1, the number insert_record_node
// writes. The result holds only while no other connection can add a version, so read it inside the
// transaction that uses it.
int highest_version_number(persistence::SqliteConnection& connection, const std::string& node_id) {
  auto row = connection
                 .execute(
                     "SELECT COALESCE(MAX(version_number), 0) AS highest FROM prompt_versions "
                     "WHERE node_id = ?",
                     nlohmann::json::array({node_id}))
                 .fetchone();
  return row ? static_cast<int>(row_int(*row, "highest", 0)) : 0;
}

WriteScope::WriteScope(persistence::SqliteConnection& connection) : connection_(connection) {
  // SQLite refuses a BEGIN inside an open transaction, hence the check. Immediate mode takes the
  // write lock at the start, so a scope that reads first cannot fail later when it moves on to
  // writing.
  if (!connection.in_transaction()) {
    transaction_.emplace(connection, persistence::Transaction::Mode::kImmediate);
  }
}

// A joined transaction belongs to the caller, who rolls it back with the
// error that is unwinding; an own one rolls back in its destructor.
WriteScope::~WriteScope() = default;

// In the joined case this commits the connection's whole open transaction, including what the
// caller wrote before the scope began.
void WriteScope::commit() {
  if (transaction_) {
    transaction_->commit();
  } else {
    connection_.commit();
  }
}

namespace {

// A value that is not an array is treated like a missing one, so the column holds the text of an
// array in either case.
OrderedJson list_member(const OrderedJson& record, const char* key) {
  auto found = record.find(key);
  if (found == record.end() || !found->is_array()) return OrderedJson::array();
  return *found;
}

// Keeps null apart from an empty text, unlike record_text: a missing contract_module is passed on
// as null, while "" stays "".
nlohmann::json optional_member(const OrderedJson& record, const char* key) {
  auto found = record.find(key);
  if (found == record.end() || found->is_null()) return nullptr;
  return found->is_string() ? nlohmann::json(found->get<std::string>())
                            : nlohmann::json(text::str(*found));
}

}  // namespace

// Both inserts belong in one transaction; if only the first took effect, active_version_id would
// name a version that does not exist. The key comes from node_key, not from the record, and the
// node is marked as built-in.
std::string insert_record_node(persistence::SqliteConnection& connection,
                               const std::string& template_id, const OrderedJson& record,
                               const std::string& node_key, long long sort_order,
                               const std::string& summary, const std::string& stamp) {
  // Both ids are made up front because the node row names its version before that row is written.
  const std::string node_id = ids::hex12();
  const std::string version_id = ids::hex12();
  connection.execute(
      "INSERT INTO prompt_nodes (id, template_id, node_key, name, description, category, source, "
      "output_format, "
      "contract_module, contract_model, tags, variables, system_file, is_builtin, sort_order, "
      "active_version_id, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
      nlohmann::json::array(
          {node_id, template_id, node_key, record_text(record, "name"),
           record_text(record, "description"), record_text_or(record, "category", "generation"),
           record_text(record, "source"), record_text_or(record, "output_format", "text"),
           optional_member(record, "contract_module"), optional_member(record, "contract_model"),
           json_column(list_member(record, "tags")), json_column(list_member(record, "variables")),
           optional_member(record, "system_file"), sort_order, version_id, stamp, stamp}));
  connection.execute(
      "INSERT INTO prompt_versions (id, node_id, version_number, system_prompt, user_template, "
      "change_summary, "
      "created_by, created_at) VALUES (?, ?, 1, ?, ?, ?, 'system', ?)",
      nlohmann::json::array({version_id, node_id, record_text(record, "system"),
                             record_text(record, "user_template"), summary, stamp}));
  return node_id;
}

// Overwrites rather than merges: a field missing from the record is stored as empty or as its
// fallback, not left as it was. The prompt texts, the active version, the sort order and the
// contract columns stay untouched. An unknown node_id matches no row and changes nothing.
void update_node_metadata(persistence::SqliteConnection& connection, const std::string& node_id,
                          const OrderedJson& record, const std::string& stamp) {
  connection.execute(
      "UPDATE prompt_nodes SET name = ?, description = ?, category = ?, source = ?, output_format "
      "= ?, tags = ?, "
      "variables = ?, updated_at = ? WHERE id = ?",
      nlohmann::json::array({record_text(record, "name"), record_text(record, "description"),
                             record_text_or(record, "category", "generation"),
                             record_text(record, "source"),
                             record_text_or(record, "output_format", "text"),
                             json_column(list_member(record, "tags")),
                             json_column(list_member(record, "variables")), stamp, node_id}));
}

}  // namespace vellumor::infrastructure::prompts
