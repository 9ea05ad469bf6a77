/*
 * Answers prompt lookups and rendering by node key, with a time-limited cache in front of the
 * prompt manager. Most per-node calls go through get_node, which serves a fresh cached copy or
 * reads the manager and stores the result; rendering then hands the node's active texts to the
 * template engine. Category information has its own cached value, while listing and searching go
 * to the manager on each call. The mutex guards both caches and is released before the manager is
 * called. Edits made behind the registry show up once an entry expires or invalidate_cache drops
 * it.
 */
#include "infrastructure/prompts/registry/prompt_registry.h"

#include <algorithm>
#include <chrono>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"

namespace vellumor::infrastructure::prompts {

namespace {

// The logger is fetched on the first call and kept for later ones.
std::shared_ptr<spdlog::logger> prompt_registry_log() {
  static auto logger = logging::get_logger("infrastructure.prompts.registry");
  return logger;
}

// The content of a data entry: its "value", else its "default", else null.
const OrderedJson* entry_content(const OrderedJson& entry) {
  // Presence decides, not content: {"value": null, "default": "x"} yields a JSON null, not "x".
  // The pointer refers into `entry` and is valid only as long as that entry is.
  if (entry.contains("value")) return &entry["value"];
  if (entry.contains("default")) return &entry["default"];
  return nullptr;
}

// A string is taken as it is, without the quotes a JSON dump would add.
std::string text_form(const OrderedJson& value) {
  return value.is_string() ? value.get<std::string>() : text::str(value);
}

// Null counts as missing, but an empty text does not: {"desc": ""} gives "" and not the fallback.
std::string entry_text(const OrderedJson& entry, const char* key, const std::string& fallback) {
  auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return fallback;
  return text_form(*found);
}

}  // namespace

PromptRegistry::PromptRegistry(PromptManager* manager, const PromptTemplateEngine* engine,
                               double cache_ttl_seconds, Clock clock)
    : manager_(manager),
      engine_(engine),
      ttl_seconds_(cache_ttl_seconds),
      clock_(std::move(clock)) {}

// A null pointer is resolved at each use and not in the constructor, so building a registry does
// not touch the process-wide manager.
PromptManager& PromptRegistry::manager() const {
  return manager_ != nullptr ? *manager_ : get_prompt_manager();
}

const PromptTemplateEngine& PromptRegistry::engine() const {
  return engine_ != nullptr ? *engine_ : get_template_engine();
}

// Seconds as a double, the unit of ttl_seconds_; an injected clock has to use the same unit. It is
// called while mu_ is held.
double PromptRegistry::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<NodeInfo> PromptRegistry::get_node(const std::string& node_key, bool use_cache) {
  if (use_cache) {
    std::lock_guard lock(mu_);
    auto found = nodes_.find(node_key);
    // Strictly less than the limit: with a limit of 60, an entry stored at 100 is served at 159
    // and read again at 160. A limit of 0 therefore turns cache hits off.
    if (found != nodes_.end() && now() - found->second.second < ttl_seconds_)
      return found->second.first;
  }
  manager().ensure_seeded();
  auto node = manager().get_node(node_key);
  // Only found nodes are stored, so an unknown key asks the manager again each time and a node
  // added later is seen at once. A call with use_cache false still refreshes the entry for later
  // callers.
  if (node) {
    std::lock_guard lock(mu_);
    nodes_[node_key] = {*node, now()};
  }
  return node;
}

std::string PromptRegistry::get_system(const std::string& node_key) {
  auto node = get_node(node_key);
  return node ? node->get_active_system() : std::string();
}

std::string PromptRegistry::get_user_template(const std::string& node_key) {
  auto node = get_node(node_key);
  return node ? node->get_active_user_template() : std::string();
}

// Fixed field names are tried first, then variables, but only for names that begin with an
// underscore. A variable named "tone" is thus not reachable here and gives the fallback, while
// "_tone" is looked up.
OrderedJson PromptRegistry::get_field(const std::string& node_key, const std::string& field,
                                      const OrderedJson& fallback) {
  auto node = get_node(node_key);
  if (!node) return fallback;
  if (field == "system") return node->get_active_system();
  if (field == "user_template") return node->get_active_user_template();
  if (field == "node_key") return node->node_key;
  if (field == "name") return node->name;
  if (field == "description") return node->description;
  if (field == "category") return node->category;
  if (field == "source") return node->source;
  if (field == "output_format") return node->output_format;
  if (field == "tags") return node->tags;
  if (field == "variables") return node->variables;
  if (field == "is_builtin") return node->is_builtin;
  if (text::starts_with(field, "_") && node->variables.is_array()) {
    for (const auto& entry : node->variables) {
      // The object test has to come first, because value() throws on other JSON types. An entry
      // without a name compares as null and so does not match.
      if (!entry.is_object() || entry.value("name", OrderedJson()) != field) continue;
      const OrderedJson* content = entry_content(entry);
      // The first entry with the name settles the result; if it has neither value nor default, the
      // fallback is returned without looking at later ones.
      return content != nullptr ? *content : fallback;
    }
  }
  return fallback;
}

OrderedJson PromptRegistry::get_directives_dict(const std::string& node_key,
                                                const std::string& name) {
  OrderedJson result = OrderedJson::object();
  auto node = get_node(node_key);
  if (!node || !node->variables.is_array()) return result;
  for (const auto& entry : node->variables) {
    if (!entry.is_object() || entry.value("name", OrderedJson()) != name) continue;
    const OrderedJson* content = entry_content(entry);
    // Unlike get_field, an entry of the right name but the wrong shape is passed over, and a later
    // one of the same name may still supply the object.
    if (content == nullptr || !content->is_object()) continue;
    for (const auto& [key, value] : content->items()) result[key] = text_form(value);
    // Ends at the first object found, even an empty one; entries of the same name are not merged.
    return result;
  }
  return result;
}

std::vector<std::string> PromptRegistry::get_list_field(const std::string& node_key,
                                                        const std::string& name) {
  std::vector<std::string> result;
  auto node = get_node(node_key);
  if (!node || !node->variables.is_array()) return result;
  for (const auto& entry : node->variables) {
    if (!entry.is_object() || entry.value("name", OrderedJson()) != name) continue;
    const OrderedJson* content = entry_content(entry);
    // Follows the same rule as get_directives_dict, but for lists: the first entry whose content
    // is an array wins.
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& item : *content) result.push_back(text_form(item));
    return result;
  }
  return result;
}

std::optional<RenderResult> PromptRegistry::render(const std::string& node_key,
                                                   const OrderedJson& variables,
                                                   bool validate_schemas) {
  auto node = get_node(node_key);
  if (!node) return std::nullopt;
  // Without validation the engine receives an empty schema map, so it has no declared types,
  // defaults or required flags to work from.
  const SchemaMap schemas =
      validate_schemas ? build_variable_schemas(node->variables) : SchemaMap{};
  return engine().render(node->get_active_system(), node->get_active_user_template(),
                         variables.is_null() ? OrderedJson::object() : variables, schemas);
}

std::optional<domain::Prompt> PromptRegistry::render_to_prompt(const std::string& node_key,
                                                               const OrderedJson& variables) {
  auto result = render(node_key, variables);
  if (!result) return std::nullopt;
  // A blank user text is refused here, so an empty result means either an unknown node or a blank
  // rendering; the warning in the log tells them apart. The system text is not checked.
  if (text::is_blank(result->user)) {
    VLOG_WARN(prompt_registry_log(), "节点 {} 的 user prompt 渲染结果为空", node_key);
    return std::nullopt;
  }
  return domain::Prompt(result->system, result->user);
}

// Takes no values from the caller, and always passes the schemas, with no switch like the one in
// render.
std::optional<RenderResult> PromptRegistry::mock_render(const std::string& node_key) {
  auto node = get_node(node_key);
  if (!node) return std::nullopt;
  return engine().mock_render(node->get_active_system(), node->get_active_user_template(),
                              build_variable_schemas(node->variables));
}

OrderedJson PromptRegistry::get_categories() {
  {
    std::lock_guard lock(mu_);
    // A load time of 0 means "not loaded", which is why it must be positive before the age is
    // looked at. The block ends before the manager is called, which releases the lock.
    if (categories_loaded_at_ > 0 && now() - categories_loaded_at_ < ttl_seconds_)
      return categories_;
  }
  manager().ensure_seeded();
  OrderedJson categories = manager().get_categories_info();
  std::lock_guard lock(mu_);
  categories_ = categories;
  categories_loaded_at_ = now();
  return categories;
}

std::vector<NodeInfo> PromptRegistry::list_nodes(const std::string& category,
                                                 bool include_versions) {
  manager().ensure_seeded();
  return manager().list_nodes(category, "", include_versions);
}

std::vector<NodeInfo> PromptRegistry::search_nodes(const std::string& query) {
  manager().ensure_seeded();
  return manager().search_nodes(query);
}

// Answers through the cache, so a node removed from the manager can still be reported until its
// entry expires or is dropped.
bool PromptRegistry::exists(const std::string& node_key) { return get_node(node_key).has_value(); }

std::vector<std::string> PromptRegistry::all_ids() {
  std::vector<std::string> keys;
  for (const auto& node : list_nodes()) keys.push_back(node.node_key);
  return keys;
}

// Loads the whole node list to count it, so the cost grows with the number of nodes.
int PromptRegistry::total_count() { return static_cast<int>(list_nodes().size()); }

std::vector<OrderedJson> PromptRegistry::list_by_category(const std::string& category) {
  std::vector<OrderedJson> details;
  for (const auto& node : list_nodes(category, true)) details.push_back(node.to_detail_dict());
  return details;
}

void PromptRegistry::invalidate_cache(const std::optional<std::string>& node_key) {
  std::lock_guard lock(mu_);
  if (node_key) {
    // Dropping one key leaves the cached categories alone; a change that affects them needs the
    // call without a key. Erasing a key that is not cached does nothing.
    nodes_.erase(*node_key);
    VLOG_DEBUG(prompt_registry_log(), "PromptRegistry: 已清除节点缓存 {}", *node_key);
  } else {
    nodes_.clear();
    categories_ = OrderedJson();
    // Resets to the "not loaded" mark, so the next get_categories reads the manager whatever the
    // clock says.
    categories_loaded_at_ = 0;
    VLOG_DEBUG(prompt_registry_log(), "PromptRegistry: 已清除全部缓存");
  }
}

void PromptRegistry::hot_reload() {
  invalidate_cache();
  VLOG_INFO(prompt_registry_log(), "PromptRegistry: 热重载完成，缓存已清除");
}

std::string PromptRegistry::get_theme_directives(const std::string& genre,
                                                 const std::string& method) {
  // Builds the run-time key, for example "fantasy" and "battle" give "theme-fantasy-battle". The
  // system text is preferred and the user template is used only when it is empty; "" means no
  // node, or a node with both texts empty.
  auto node = get_node("theme-" + genre + "-" + method);
  if (!node) return "";
  std::string system = node->get_active_system();
  return system.empty() ? node->get_active_user_template() : system;
}

std::string PromptRegistry::get_skill_prompt(const std::string& skill_key,
                                             const std::string& injection_point) {
  // Same scheme as get_theme_directives, under the "skill-" prefix.
  auto node = get_node("skill-" + skill_key + "-" + injection_point);
  if (!node) return "";
  std::string system = node->get_active_system();
  return system.empty() ? node->get_active_user_template() : system;
}

// Turns a node's variable list into schemas in order of first appearance. Entries that are not
// objects, or have no name, are left out without an error.
SchemaMap PromptRegistry::build_variable_schemas(const OrderedJson& variables) {
  SchemaMap schemas;
  if (!variables.is_array()) return schemas;
  for (const auto& entry : variables) {
    if (!entry.is_object()) continue;
    const std::string name = entry_text(entry, "name", "");
    if (name.empty()) continue;
    VariableSchema schema;
    schema.name = name;
    // Both a missing type and an unrecognised one end up as string; the scope below falls back to
    // chapter in the same way.
    schema.type = variable_type_from_text(entry_text(entry, "type", "string"))
                      .value_or(VariableType::kString);
    schema.scope = variable_scope_from_text(entry_text(entry, "scope", "chapter"))
                       .value_or(VariableScope::kChapter);
    schema.display_name = entry_text(entry, "display_name", "");
    // The label is the first non-empty one of display_name, desc and name: {"name": "pov", "desc":
    // "Viewpoint"} is shown as "Viewpoint".
    if (schema.display_name.empty()) schema.display_name = entry_text(entry, "desc", "");
    if (schema.display_name.empty()) schema.display_name = name;
    schema.required =
        entry.contains("required") && text::is_truthy(nlohmann::json(entry["required"]));
    // No default and an explicit null default look the same from here on.
    schema.default_ = entry.contains("default") ? entry["default"] : OrderedJson(nullptr);
    schema.description = entry_text(entry, "desc", "");
    schema.source = entry_text(entry, "source", "");
    if (entry.contains("enum_values") && entry["enum_values"].is_array()) {
      for (const auto& value : entry["enum_values"]) schema.enum_values.push_back(text_form(value));
    }
    // SchemaMap is a sequence of pairs, so duplicates have to be searched for by hand. A repeated
    // name replaces the earlier schema but keeps its position: a, b, a gives a (the later one),
    // then b.
    auto found = std::find_if(schemas.begin(), schemas.end(),
                              [&](const auto& pair) { return pair.first == name; });
    if (found != schemas.end()) {
      found->second = make_variable_schema(std::move(schema));
    } else {
      schemas.emplace_back(name, make_variable_schema(std::move(schema)));
    }
  }
  return schemas;
}

// Built once on the first call and shared by all callers, so clearing its cache affects each of
// them.
PromptRegistry& get_prompt_registry() {
  static PromptRegistry registry;
  return registry;
}

}  // namespace vellumor::infrastructure::prompts
