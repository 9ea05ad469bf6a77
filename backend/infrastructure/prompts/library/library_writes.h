#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

// Statements shared by the library's edits, its seeding and the forced sync
// of one built-in node. All take the connection of the caller's transaction.
namespace vellumor::infrastructure::prompts {

using OrderedJson = nlohmann::ordered_json;

// Local ISO-8601 time without offset, with microseconds.
std::string library_now();
// A JSON column: compact-spaced text with non-ASCII unescaped.
std::string json_column(const OrderedJson& value);
// The text form a variables list is compared by: sorted keys, non-ASCII
// unescaped; anything but a list (or a missing list) reads as "[]".
std::string variables_compare_text(const OrderedJson& variables);
// A record member as text: missing or null as "", a text as it is, another
// value in its plain text form.
std::string record_text(const OrderedJson& record, const char* key);
// As record_text, but missing, null or empty give `fallback`.
std::string record_text_or(const OrderedJson& record, const char* key, const char* fallback);

// The largest version number of the node, 0 when it has none.
int highest_version_number(persistence::SqliteConnection& connection, const std::string& node_id);

// Opens an immediate transaction unless the connection is already inside
// one (then the statements join it); commits on commit(), rolls back when
// destroyed first.
class WriteScope {
 public:
  explicit WriteScope(persistence::SqliteConnection& connection);
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope();
  void commit();

 private:
  persistence::SqliteConnection& connection_;
  std::optional<persistence::Transaction> transaction_;
};

// Inserts a normalised record as a built-in node of `template_id` with its
// version 1 ("system", `summary`). Returns the node id.
std::string insert_record_node(persistence::SqliteConnection& connection,
                               const std::string& template_id, const OrderedJson& record,
                               const std::string& node_key, long long sort_order,
                               const std::string& summary, const std::string& stamp);

// Sets name, description, category, source, output_format, tags, variables
// and updated_at of the node from the record.
void update_node_metadata(persistence::SqliteConnection& connection, const std::string& node_id,
                          const OrderedJson& record, const std::string& stamp);

}  // namespace vellumor::infrastructure::prompts
