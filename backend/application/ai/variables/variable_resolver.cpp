/*
 * Builds the plan of one AI call in passes over a shared PlanState. The first pass gives each
 * enabled binding's alias its value and records a resolution item; the next adds explicit
 * variables no binding claimed, and a third offers values again under their public names. These
 * passes must run in this order, because a later one only fills names still free. The snapshot is
 * then drawn from the aliases marked as known to the Hub, topped up with other values the Hub
 * lists for the context, grouped for display and covered by the plan's hash.
 */
#include "application/ai/variables/variable_resolver.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "application/ai/variables/prompt_value_rendering.h"
#include "common/json/canonical_text.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/variables/variable_hub_repository.h"
#include "domain/variables/variable_value_rules.h"

namespace vellumor::application {

namespace {

using Json = nlohmann::ordered_json;

// The order is part of the context key: Hub values are looked up by that text, so moving a member
// here would give the same call another key.
constexpr const char* kContextMembers[] = {"novel_id",       "act_id",   "chapter_id",
                                           "chapter_number", "scene_id", "beat_index"};

// The number ranks the scope among snapshot groups, the text titles it. An unknown scope such as
// "volume" gives {8, "volume"}: after the named scopes, before runtime at 9.
std::pair<int, std::string> scope_label(const std::string& scope) {
  static const std::map<std::string, std::pair<int, std::string>> kScopes = {
      {"global", {0, "全局变量"}}, {"novel", {1, "小说变量"}}, {"chapter", {2, "章节变量"}},
      {"scene", {3, "场景变量"}},  {"beat", {4, "节拍变量"}},  {"runtime", {9, "运行时变量"}}};
  auto found = kScopes.find(scope);
  return found != kScopes.end() ? found->second : std::pair<int, std::string>{8, scope};
}

// Ranks and titles work as in scope_label, with unknown stages again at 8.
std::pair<int, std::string> stage_label(const std::string& stage) {
  static const std::map<std::string, std::pair<int, std::string>> kStages = {
      {"setup", {0, "设定"}},      {"worldbuilding", {1, "世界观"}}, {"characters", {2, "人物"}},
      {"locations", {3, "地点"}},  {"planning", {4, "规划阶段"}},    {"writing", {5, "写作阶段"}},
      {"review", {6, "审阅阶段"}}, {"postprocess", {7, "后处理"}},   {"runtime", {9, "运行时"}}};
  auto found = kStages.find(stage);
  return found != kStages.end() ? found->second : std::pair<int, std::string>{8, stage};
}

// Affects the review snapshot only: such a binding is still resolved and its alias still reaches
// the plan.
bool is_snapshot_excluded(const domain::VariableBinding& binding) {
  return domain::is_snapshot_excluded_binding_source(binding.source) ||
         binding.variable_key.starts_with("system.");
}

// The definition's display name, else the binding's variable key, else its alias.
std::string public_display_name(const domain::VariableBinding& binding,
                                const std::optional<domain::VariableDefinition>& definition) {
  if (definition && !definition->display_name.empty()) return definition->display_name;
  if (!binding.variable_key.empty()) return binding.variable_key;
  return binding.alias;
}

// The part of a value a binding takes: its source path inside a structure,
// or for a worldbuilding dimension key the dimension's member of an aggregate.
Json select_value(const domain::VariableBinding& binding, const Json& value) {
  // A path that leads nowhere gives null, not the whole structure. A path on a plain text or
  // number is ignored, and the value passes whole.
  if (!binding.source_path.empty() && (value.is_object() || value.is_array())) {
    return domain::extract_path_value(value, binding.source_path).value_or(nullptr);
  }
  constexpr std::string_view kDimensionPrefix = "novel.worldbuilding.";
  if (binding.source_path.empty() && value.is_object() &&
      binding.variable_key.starts_with(kDimensionPrefix)) {
    // "novel.worldbuilding.culture" takes the member "culture" when the stored object has one;
    // otherwise the whole object is kept.
    const std::string member = binding.variable_key.substr(kDimensionPrefix.size());
    if (!member.empty() && value.contains(member)) return value[member];
  }
  return value;
}

// The plan under construction, in insertion order (the snapshot follows it).
struct PlanState {
  Json aliases = Json::object();
  Json raw_aliases = Json::object();
  std::map<std::string, std::string> lineage;
  std::set<std::string> from_hub;  // aliases that count as resolved from the Hub
  // Filled for values read from the Hub and for their public names; holds the selected part before
  // rendering, so that the snapshot shows structure rather than prompt text.
  std::map<std::string, Json> snapshot_values;

  void put(const std::string& alias, const Json& raw, const Json& rendered) {
    raw_aliases[alias] = raw;
    aliases[alias] = rendered;
  }
  // Prefers the Hub's selected value, then the raw one, then the rendered one. The alias must
  // already have been put into the plan.
  const Json& snapshot_value(const std::string& alias) const {
    if (auto found = snapshot_values.find(alias); found != snapshot_values.end())
      return found->second;
    if (auto raw = raw_aliases.find(alias); raw != raw_aliases.end()) return *raw;
    return aliases[alias];
  }
};

// Fills two gaps for the reader: a binding without a variable key shows its alias there, and an
// undeclared value type is inferred from the current value.
Json resolution_item(const domain::VariableBinding& binding, const std::string& display_name,
                     const char* status, const Json& current_value, int version,
                     const std::string& source, const std::string& context_key) {
  return Json{{"alias", binding.alias},
              {"variable_key", binding.variable_key.empty() ? binding.alias : binding.variable_key},
              {"display_name", display_name},
              {"status", status},
              {"current_value", current_value},
              {"value_type", binding.value_type.empty() ? domain::infer_value_type(current_value)
                                                        : binding.value_type},
              {"version_number", version},
              {"source", source},
              {"context_key", context_key},
              {"required", binding.required}};
}

// Collects items by scope and stage, then sorts the groups; inside a group the items keep their
// snapshot order.
std::vector<Json> snapshot_groups(const std::vector<Json>& items) {
  struct Group {
    std::string scope;
    std::string stage;
    Json items = Json::array();
  };
  std::vector<Group> groups;
  for (const Json& item : items) {
    std::string scope = item.value("scope", "");
    std::string stage = item.value("stage", "");
    if (scope.empty()) scope = "runtime";
    if (stage.empty()) stage = "runtime";
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& each) {
      return each.scope == scope && each.stage == stage;
    });
    // The insertion can move the vector's storage, so the iterator it returns replaces the old
    // one.
    if (group == groups.end()) group = groups.insert(groups.end(), Group{scope, stage});
    group->items.push_back(item);
  }
  // Scope rank decides first, then stage rank, then the names, which separates unknown scopes that
  // share rank 8. Novel/setup (1,0) comes before novel/writing (1,5), and that before
  // chapter/setup (2,0).
  std::stable_sort(groups.begin(), groups.end(), [](const Group& left, const Group& right) {
    return std::make_tuple(scope_label(left.scope).first, stage_label(left.stage).first, left.scope,
                           left.stage) < std::make_tuple(scope_label(right.scope).first,
                                                         stage_label(right.stage).first,
                                                         right.scope, right.stage);
  });
  std::vector<Json> out;
  for (auto& group : groups) {
    out.push_back(Json{{"id", group.scope + ":" + group.stage},
                       {"scope", group.scope},
                       {"stage", group.stage},
                       {"title", snapshot_group_title(group.scope, group.stage)},
                       {"items", std::move(group.items)}});
  }
  return out;
}

}  // namespace

// {"novel_id": "n1", "chapter_id": "", "chapter_number": 3} gives "novel_id:n1|chapter_number:3".
// A number 0 counts as present; only null and empty text are passed over.
std::string call_context_key(const nlohmann::json& context) {
  std::vector<std::string> parts;
  if (context.is_object()) {
    for (const char* member : kContextMembers) {
      auto value = context.find(member);
      if (value == context.end() || value->is_null() ||
          (value->is_string() && value->get_ref<const std::string&>().empty())) {
        continue;
      }
      parts.push_back(std::string(member) + ":" + text::str(*value));
    }
  }
  return parts.empty() ? std::string(domain::kGlobalContextKey) : text::join(parts, "|");
}

std::vector<std::string> public_alias_names(const domain::VariableBinding& binding) {
  const std::string alias = text::strip(binding.alias);
  const std::string key = text::strip(binding.variable_key);
  std::set<std::string> names{alias, key};
  // Alias and key go through the same shortening, so either may carry the prefix. "novel.title"
  // adds "title" and "novel_title"; a "novel.setup." name meets both conditions and gains three
  // names.
  for (const std::string& name : {alias, key}) {
    if (name.starts_with("novel.setup.")) names.insert(name.substr(12));
    if (name.starts_with("novel.")) {
      names.insert(name.substr(6));
      names.insert("novel_" + name.substr(6));
    }
  }
  names.erase("");
  // Compares with the alias as stored: an alias with outer spaces is therefore offered in its
  // trimmed form as well.
  names.erase(binding.alias);
  return {names.begin(), names.end()};
}

std::string snapshot_group_title(const std::string& scope, const std::string& stage) {
  return scope_label(scope).second + " · " + stage_label(stage).second;
}

VariableResolver::VariableResolver(domain::VariableHubRepository& hub) : hub_(hub) {}

domain::VariablePlan VariableResolver::resolve(
    const domain::InvocationDefinition& definition, const nlohmann::json& explicit_variables,
    const nlohmann::json& context,
    const std::optional<std::vector<domain::VariableBinding>>& input_bindings) {
  const std::string context_key = call_context_key(context);
  const std::vector<domain::VariableBinding> bindings =
      input_bindings ? *input_bindings
                     : hub_.get_bindings(definition.input_binding_set_id, definition.node_key);
  // By alias; a later binding of one alias replaces an earlier one, the order
  // of first appearance stays.
  std::vector<std::string> alias_order;
  // Maps an alias to the index of its last binding. For bindings a, b, a the order is a, b while
  // "a" maps to index 2.
  std::map<std::string, std::size_t> by_alias;
  for (std::size_t index = 0; index < bindings.size(); ++index) {
    if (by_alias.find(bindings[index].alias) == by_alias.end())
      alias_order.push_back(bindings[index].alias);
    by_alias[bindings[index].alias] = index;
  }
  const Json explicit_values =
      explicit_variables.is_object() ? Json(explicit_variables) : Json::object();

  domain::VariablePlan plan;
  plan.bindings = bindings;
  PlanState state;
  std::map<std::string, std::optional<domain::VariableDefinition>> definitions;
  std::vector<Json> items;

  for (const auto& binding : bindings) {
    std::optional<domain::VariableDefinition> definition;
    if (!binding.variable_key.empty()) definition = hub_.get_definition(binding.variable_key);
    // Kept for the snapshot pass, which needs the display names again without another Hub read.
    definitions[binding.variable_key] = definition;
    const std::string display_name = public_display_name(binding, definition);
    // A disabled binding gets no value and is not reported as missing even when required. An
    // explicit variable of the same name still enters the plan below, unrendered.
    if (!binding.enabled) {
      plan.diagnostics.push_back("变量 " + binding.alias + " 已禁用");
      items.push_back(
          resolution_item(binding, display_name, "invalid", nullptr, 0, "disabled", context_key));
      continue;
    }
    // Read even when the caller gives an explicit value, because the resolution item reports the
    // Hub's state and the snapshot depends on whether the Hub knows the key.
    std::optional<domain::VariableValue> hub_value;
    if (!binding.variable_key.empty())
      hub_value = hub_.get_value(binding.variable_key, context_key);

    auto select_and_render = [&](const Json& value) {
      Json selected = select_value(binding, value);
      Json rendered = render_variable_value(selected, binding.render_mode, binding.projection_key);
      state.put(binding.alias, selected, rendered);
      return selected;
    };
    bool has_value = false;
    if (auto given = explicit_values.find(binding.alias); given != explicit_values.end()) {
      select_and_render(*given);
      state.lineage[binding.alias] = "explicit";
      // The explicit value then appears in the snapshot in place of the Hub's. Without a Hub value
      // the alias stays out of the snapshot.
      if (hub_value) state.from_hub.insert(binding.alias);
      has_value = true;
    } else if (hub_value) {
      state.snapshot_values[binding.alias] = select_and_render(hub_value->value);
      state.lineage[binding.alias] = hub_value->source_ref.empty()
                                         ? "variable:" + binding.variable_key
                                         : hub_value->source_ref;
      state.from_hub.insert(binding.alias);
      has_value = true;
    } else {
      // The binding's default goes before the definition's. Null means no default, while an empty
      // text or 0 is a default and satisfies a required binding. Defaults do not enter the
      // snapshot.
      Json fallback = binding.default_value ? Json(*binding.default_value) : Json();
      if (fallback.is_null() && definition) fallback = definition->default_value;
      if (!fallback.is_null()) {
        select_and_render(fallback);
        state.lineage[binding.alias] = "default";
        has_value = true;
      }
    }
    if (!has_value && binding.required) {
      plan.required_missing.push_back(binding.alias);
      plan.diagnostics.push_back("必填变量缺失: " + binding.alias);
    }

    // The item describes the Hub, not the outcome: "missing" can stand beside an alias that took
    // an explicit or default value, and "resolved" carries the whole Hub value, not the selected
    // part.
    if (binding.variable_key.empty()) {
      items.push_back(resolution_item(binding, display_name, "invalid", nullptr, 0, binding.source,
                                      context_key));
    } else if (hub_value) {
      items.push_back(resolution_item(binding, display_name, "resolved", hub_value->value,
                                      hub_value->version_number, hub_value->source_ref,
                                      hub_value->context_key));
    } else {
      items.push_back(
          resolution_item(binding, display_name, "missing", nullptr, 0, "", context_key));
    }
  }

  // Variables without a value from a binding pass through as given, with no selection or
  // rendering. Names already present hold the rendered value and must not be overwritten.
  for (const auto& [name, value] : explicit_values.items()) {
    if (state.aliases.contains(name)) continue;
    state.put(name, value, value);
    state.lineage[name] = "explicit";
  }

  // Comes after bindings and explicit variables so that a public name cannot displace either. When
  // two aliases offer one name, the alias that appeared first keeps it.
  for (const std::string& alias : alias_order) {
    if (!state.aliases.contains(alias)) continue;
    const auto& binding = bindings[by_alias[alias]];
    for (const std::string& name : public_alias_names(binding)) {
      if (state.aliases.contains(name)) continue;
      state.aliases[name] = state.aliases[alias];
      if (state.raw_aliases.contains(alias)) state.raw_aliases[name] = state.raw_aliases[alias];
      const auto source_lineage = state.lineage.find(alias);
      state.lineage[name] =
          source_lineage == state.lineage.end() ? "alias" : source_lineage->second;
      // The public name inherits the Hub mark and the unrendered value, so it shows in the
      // snapshot like its source.
      if (state.from_hub.count(alias) != 0) {
        state.from_hub.insert(name);
        state.snapshot_values.emplace(name, state.snapshot_value(alias));
      }
    }
  }

  std::vector<Json> snapshot;
  std::set<std::string> snapshot_keys;
  for (const auto& [alias, value] : state.aliases.items()) {
    const auto bound = by_alias.find(alias);
    const domain::VariableBinding* binding =
        bound == by_alias.end() ? nullptr : &bindings[bound->second];
    if (binding != nullptr && is_snapshot_excluded(*binding)) continue;
    if (state.from_hub.count(alias) == 0) continue;
    const Json& shown = state.snapshot_value(alias);
    if (domain::is_empty_variable_value(shown)) continue;
    // An entry that gets here without a binding is a public name; it serves as its own key for
    // deriving scope and stage.
    const std::string rule_key = binding != nullptr ? binding->variable_key : alias;
    const std::string scope = binding != nullptr && !binding->scope.empty()
                                  ? binding->scope
                                  : domain::hub_variable_scope(rule_key);
    const std::string stage = binding != nullptr && !binding->stage.empty()
                                  ? binding->stage
                                  : domain::hub_variable_stage(rule_key);
    snapshot.push_back(Json{
        {"key", alias},
        {"display_name", binding != nullptr
                             ? public_display_name(*binding, definitions[binding->variable_key])
                             : ""},
        {"value", shown},
        {"type", domain::infer_value_type(shown)},
        {"scope", scope},
        {"stage", stage},
        {"source", "variable_hub"},
        {"variable_key", rule_key},
        {"required", binding != nullptr && binding->required},
        {"source_path", binding != nullptr ? binding->source_path : ""},
        {"projection_key", binding != nullptr ? binding->projection_key : ""},
        {"render_mode", binding != nullptr ? binding->render_mode : "raw"}});
    // Alias and key are both recorded, so the listing below does not add the same variable a
    // second time under its key.
    snapshot_keys.insert(alias);
    snapshot_keys.insert(rule_key);
  }

  std::vector<domain::HubListedValue> listed;
  try {
    listed = hub_.list_current_values(context_key);
  } catch (const std::exception&) {
    // The listing only adds context to the snapshot; the plan stands without it.
    listed.clear();
  }
  // Adds Hub values that no binding asked for, as optional context for the reviewer; they do not
  // become aliases of the plan.
  for (const auto& row : listed) {
    const std::string& key = row.variable_key;
    if (key.empty() || snapshot_keys.count(key) != 0 || key.starts_with("system.") ||
        key.starts_with("runtime.") || key.starts_with("materialized.") ||
        domain::is_empty_variable_value(row.value)) {
      continue;
    }
    snapshot.push_back(Json{
        {"key", key},
        {"display_name", row.display_name.empty() ? key : row.display_name},
        {"value", row.value},
        {"type", row.value_type.empty() ? domain::infer_value_type(row.value) : row.value_type},
        {"scope", row.scope.empty() ? domain::hub_variable_scope(key) : row.scope},
        {"stage", row.stage.empty() ? domain::hub_variable_stage(key) : row.stage},
        {"source", "variable_hub"},
        {"variable_key", key},
        {"required", false}});
    snapshot_keys.insert(key);
  }

  // Plain nlohmann::json sorts object keys, so the order in which aliases were added does not
  // reach the hash.
  plan.aliases = nlohmann::json(state.aliases);
  plan.raw_aliases = nlohmann::json(state.raw_aliases);
  plan.lineage = state.lineage;
  plan.resolution_items.reserve(items.size());
  for (const Json& item : items) plan.resolution_items.emplace_back(item);
  for (const Json& item : snapshot) plan.snapshot_items.emplace_back(item);
  for (const Json& group : snapshot_groups(snapshot)) plan.snapshot_groups.emplace_back(group);
  // Covers values, their origin and the snapshot items, whose order counts. Diagnostics,
  // resolution items and group titles can change without changing the hash.
  nlohmann::json hashed{{"aliases", plan.aliases},
                        {"raw_aliases", plan.raw_aliases},
                        {"lineage", plan.lineage},
                        {"snapshot_items", plan.snapshot_items}};
  plan.snapshot_hash = json_text::stable_hash(hashed);
  return plan;
}

}  // namespace vellumor::application
