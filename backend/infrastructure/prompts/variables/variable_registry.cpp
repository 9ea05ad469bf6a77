/*
 * Keeps the prompt variables' schemas in an ordered in-memory list and mirrors them to the table
 * `variable_registry`. Operations take mu_ and load the table on first use; registering and
 * unregistering change the list under the lock and touch the table after releasing it. Queries
 * over several schemas work on a copy from get_all_schemas, so they filter, sort and validate
 * without the lock. Node entries from the prompt library become schemas through schema_from_entry,
 * either for one answer in get_schemas_for_node or for good in seed_builtin_variables.
 */
#include "infrastructure/prompts/variables/variable_registry.h"

#include <algorithm>

#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/prompts/library/library_writes.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/library/row_values.h"

namespace vellumor::infrastructure::prompts {

using nlohmann::json;

namespace {

// Caps on examples per stored row and per suggestion. With 7 examples registered, memory holds 7,
// the row gets 5 and a suggestion shows 3; after a reload only the 5 remain.
constexpr std::size_t kStoredExamples = 5;
constexpr std::size_t kSuggestedExamples = 3;

std::shared_ptr<spdlog::logger> variable_registry_log() {
  static auto logger = logging::get_logger("infrastructure.prompts.variables");
  return logger;
}

// Anything but an array gives an empty list, and items that are not strings are turned into text,
// so one odd item does not drop the rest.
std::vector<std::string> text_list(const OrderedJson& value) {
  std::vector<std::string> list;
  if (!value.is_array()) return list;
  for (const auto& item : value)
    list.push_back(item.is_string() ? item.get<std::string>() : text::str(item));
  return list;
}

std::string entry_text(const OrderedJson& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : text::str(*found);
}

// A schema made from a node's variable entry; `with_scope_and_source` also
// takes scope, source ("prompt:<key>") and allowed values.
VariableSchema schema_from_entry(const OrderedJson& entry, const std::string& node_key,
                                 bool with_scope_and_source) {
  VariableSchema schema;
  schema.name = entry_text(entry, "name");
  // An absent type reads as "string"; a null or unknown one finds no match in the lookup and ends
  // as kString too.
  schema.type =
      variable_type_from_text(entry.contains("type") ? entry_text(entry, "type") : "string")
          .value_or(VariableType::kString);
  schema.display_name = entry_text(entry, "display_name");
  // The display name falls back to `desc`, and make_variable_schema at the end falls back to the
  // name.
  if (schema.display_name.empty()) schema.display_name = entry_text(entry, "desc");
  schema.required = entry.contains("required") && text::is_truthy(json(entry["required"]));
  schema.default_ = entry.contains("default") ? entry["default"] : OrderedJson(nullptr);
  schema.description = entry_text(entry, "desc");
  if (with_scope_and_source) {
    schema.scope =
        variable_scope_from_text(entry.contains("scope") ? entry_text(entry, "scope") : "chapter")
            .value_or(VariableScope::kChapter);
    schema.source = "prompt:" + node_key;
    if (entry.contains("enum_values")) schema.enum_values = text_list(entry["enum_values"]);
  }
  return make_variable_schema(std::move(schema));
}

// Decides whether register_batch stores a schema again. Source, allowed values and examples are
// not compared, so a schema that differs only in those counts as unchanged.
bool differs(const VariableSchema& a, const VariableSchema& b) {
  return a.type != b.type || a.required != b.required || a.default_ != b.default_ ||
         a.scope != b.scope || a.description != b.description || a.display_name != b.display_name;
}

}  // namespace

VariableRegistry::VariableRegistry(persistence::DatabaseConnection* db, PromptManager* manager)
    : db_(db), manager_(manager) {}

persistence::DatabaseConnection& VariableRegistry::database() const {
  return db_ != nullptr ? *db_ : persistence::get_database();
}

PromptManager& VariableRegistry::manager() const {
  return manager_ != nullptr ? *manager_ : get_prompt_manager();
}

// Replaces in place, so a name keeps its position and appears once in the list.
void VariableRegistry::put(const VariableSchema& schema) {
  auto found = std::find_if(schemas_.begin(), schemas_.end(),
                            [&](const auto& pair) { return pair.first == schema.name; });
  if (found != schemas_.end()) {
    found->second = schema;
  } else {
    schemas_.emplace_back(schema.name, schema);
  }
}

void VariableRegistry::ensure_loaded() {
  if (loaded_) return;
  loaded_ = true;  // a failed load is not retried
  try {
    for (const auto& row :
         database().fetch_all("SELECT * FROM variable_registry ORDER BY scope, name")) {
      VariableSchema schema;
      schema.name = row_text(row, "name");
      schema.type =
          variable_type_from_text(row_text(row, "type", "string")).value_or(VariableType::kString);
      schema.scope = variable_scope_from_text(row_text(row, "scope", "chapter"))
                         .value_or(VariableScope::kChapter);
      // The column holds JSON text. Parsing runs without exceptions, and text that is not JSON is
      // kept as a string: `5` becomes the number 5, `abc` the string "abc". An absent value leaves
      // the default null.
      if (auto stored = row_optional_text(row, "default_value")) {
        auto parsed = OrderedJson::parse(*stored, nullptr, false);
        schema.default_ = parsed.is_discarded() ? OrderedJson(*stored) : parsed;
      }
      schema.enum_values = text_list(parse_json_column(row, "enum_values", OrderedJson::array()));
      schema.examples = text_list(parse_json_column(row, "examples", OrderedJson::array()));
      schema.display_name = row_text(row, "display_name");
      schema.required = row_int(row, "is_required", 0) != 0;
      schema.description = row_text(row, "description");
      schema.source = row_text(row, "source");
      put(make_variable_schema(std::move(schema)));
    }
    VLOG_INFO(variable_registry_log(), "VariableRegistry: 已加载 {} 个变量定义", schemas_.size());
  } catch (const std::exception& error) {
    // Rows put before the exception stay in the list, and with loaded_ already set the registry
    // goes on from there.
    VLOG_WARN(variable_registry_log(), "VariableRegistry: 从 DB 加载失败 ({})，使用空注册表",
              error.what());
  }
}

void VariableRegistry::write_row(const VariableSchema& schema) {
  std::vector<std::string> examples(
      schema.examples.begin(),
      schema.examples.begin() + std::min(schema.examples.size(), kStoredExamples));
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  // A null default is bound as null, not as the text `null`. Other defaults go in as JSON, so the
  // string "5" is stored with its quotes and ensure_loaded reads it back as a string, not as a
  // number.
  connection.execute(
      "INSERT OR REPLACE INTO variable_registry (name, display_name, type, scope, is_required, "
      "default_value, "
      "description, source, enum_values, examples, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)",
      json::array({schema.name, schema.display_name, std::string(to_text(schema.type)),
                   std::string(to_text(schema.scope)), schema.required ? 1 : 0,
                   schema.default_.is_null() ? json(nullptr)
                                             : json(json_text::dump_unescaped(schema.default_)),
                   schema.description, schema.source,
                   json_text::dump_unescaped(json(schema.enum_values)),
                   json_text::dump_unescaped(json(examples)), library_now()}));
  scope.commit();
}

void VariableRegistry::register_(const VariableSchema& schema, bool persist) {
  {
    std::lock_guard lock(mu_);
    // Loading must come before put: a load that ran later would overwrite the new schema with the
    // older row of that name.
    ensure_loaded();
    put(schema);
  }
  if (persist) write_row(schema);
}

int VariableRegistry::register_batch(const std::vector<VariableSchema>& schemas) {
  int changed = 0;
  for (const auto& schema : schemas) {
    bool write = false;
    {
      std::lock_guard lock(mu_);
      ensure_loaded();
      auto found = std::find_if(schemas_.begin(), schemas_.end(),
                                [&](const auto& pair) { return pair.first == schema.name; });
      // Each schema is compared with the list as it stands now, so a repeat of the same schema
      // within one batch is written and counted once.
      write = found == schemas_.end() || differs(found->second, schema);
      if (write) put(schema);
    }
    if (write) {
      write_row(schema);
      ++changed;
    }
  }
  return changed;
}

bool VariableRegistry::unregister(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    ensure_loaded();
    auto found = std::find_if(schemas_.begin(), schemas_.end(),
                              [&](const auto& pair) { return pair.first == name; });
    // Leaves before the database is touched; for a known name the list entry goes first and the
    // row after the lock is released.
    if (found == schemas_.end()) return false;
    schemas_.erase(found);
  }
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  connection.execute("DELETE FROM variable_registry WHERE name = ?", json::array({name}));
  scope.commit();
  return true;
}

std::optional<VariableSchema> VariableRegistry::get_schema(const std::string& name) {
  std::lock_guard lock(mu_);
  ensure_loaded();
  for (const auto& [key, schema] : schemas_) {
    if (key == name) return schema;
  }
  return std::nullopt;
}

SchemaMap VariableRegistry::get_schemas_for_node(const std::string& node_key) {
  {
    // This block ends before the library is read, and get_schema below takes mu_ again; std::mutex
    // is not recursive, so the lock can't be held across the loop.
    std::lock_guard lock(mu_);
    ensure_loaded();
  }
  manager().ensure_seeded();
  auto node = manager().get_node(node_key);
  SchemaMap result;
  if (!node || !node->variables.is_array()) return result;
  for (const auto& entry : node->variables) {
    if (!entry.is_object()) continue;
    const std::string name = entry_text(entry, "name");
    if (name.empty()) continue;
    // A registered schema wins over the entry. One made from the entry keeps scope kChapter and an
    // empty source, and is not added to the registry.
    VariableSchema schema = get_schema(name).value_or(schema_from_entry(entry, node_key, false));
    auto found = std::find_if(result.begin(), result.end(),
                              [&](const auto& pair) { return pair.first == name; });
    // A name declared twice keeps its first position and takes the later schema.
    if (found != result.end()) {
      found->second = schema;
    } else {
      result.emplace_back(name, schema);
    }
  }
  return result;
}

SchemaMap VariableRegistry::get_all_schemas() {
  std::lock_guard lock(mu_);
  ensure_loaded();
  return schemas_;
}

SchemaMap VariableRegistry::get_schemas_by_scope(VariableScope scope) {
  SchemaMap result;
  for (auto& [name, schema] : get_all_schemas()) {
    if (schema.scope == scope) result.emplace_back(name, schema);
  }
  return result;
}

ValidationResult VariableRegistry::validate(const OrderedJson& values, bool required_only) {
  ValidationResult result;
  for (const auto& [name, schema] : get_all_schemas()) {
    if (required_only && !schema.required) continue;
    // If `values` is not an object, each variable counts as missing. Keys in `values` without a
    // schema are not looked at.
    const OrderedJson value =
        values.is_object() && values.contains(name) ? values[name] : OrderedJson(nullptr);
    const ValueCheck check = schema.validate_value(value);
    if (check.valid) continue;
    result.is_valid = false;
    result.errors.push_back(check.message);
    // The kind of failure is read from the message: this text must stay in the missing-value
    // message of VariableSchema::validate_value, or such failures land in type_mismatches.
    if (check.message.find("缺失") != std::string::npos) {
      result.missing_required.push_back(name);
    } else {
      result.type_mismatches.push_back(check.message);
    }
  }
  return result;
}

OrderedJson VariableRegistry::suggest_variables(const std::optional<VariableScope>& scope,
                                                const std::string& prefix) {
  auto schemas = get_all_schemas();
  std::stable_sort(schemas.begin(), schemas.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJson suggestions = OrderedJson::array();
  for (const auto& [name, schema] : schemas) {
    if (scope && schema.scope != *scope) continue;
    if (!prefix.empty() && !text::starts_with(name, prefix)) continue;
    std::vector<std::string> examples(
        schema.examples.begin(),
        schema.examples.begin() + std::min(schema.examples.size(), kSuggestedExamples));
    suggestions.push_back(OrderedJson{{"name", name},
                                      {"display_name", schema.display_name},
                                      {"type", to_text(schema.type)},
                                      {"scope", to_text(schema.scope)},
                                      {"required", schema.required},
                                      {"default", schema.default_},
                                      {"description", schema.description},
                                      {"source", schema.source},
                                      {"examples", examples},
                                      {"insert_text", "{{" + name + "}}"}});
  }
  return suggestions;
}

OrderedJson VariableRegistry::get_scopes_summary() {
  OrderedJson summary = OrderedJson::object();
  for (const auto& [name, schema] : get_all_schemas()) {
    const std::string scope(to_text(schema.scope));
    // A scope not yet in the summary starts at 0, so its first schema makes it 1; scopes without
    // schemas are left out.
    summary[scope] = summary.value(scope, 0) + 1;
  }
  return summary;
}

int VariableRegistry::seed_builtin_variables() {
  {
    // The table must be loaded before the loop, which does not load it itself; otherwise stored
    // variables would look new and their rows would be replaced.
    std::lock_guard lock(mu_);
    ensure_loaded();
  }
  manager().ensure_seeded();
  int added = 0;
  for (const auto& node : manager().list_nodes("", "", true)) {
    if (!node.variables.is_array()) continue;
    for (const auto& entry : node.variables) {
      if (!entry.is_object()) continue;
      const std::string name = entry_text(entry, "name");
      // Names that start with an underscore are not seeded, though get_schemas_for_node still
      // returns them.
      if (name.empty() || text::starts_with(name, "_")) continue;
      VariableSchema schema = schema_from_entry(entry, node.node_key, true);
      {
        // Lookup and put share one lock, so two threads seeding at once can't both add the name. A
        // known name is skipped whole, without a write.
        std::lock_guard lock(mu_);
        auto found = std::find_if(schemas_.begin(), schemas_.end(),
                                  [&](const auto& pair) { return pair.first == name; });
        if (found != schemas_.end()) continue;
        put(schema);
      }
      write_row(schema);
      ++added;
    }
  }
  if (added > 0)
    VLOG_INFO(variable_registry_log(), "VariableRegistry: 从种子文件注册了 {} 个新变量", added);
  return added;
}

VariableRegistry& get_variable_registry() {
  static VariableRegistry registry;
  return registry;
}

}  // namespace vellumor::infrastructure::prompts
