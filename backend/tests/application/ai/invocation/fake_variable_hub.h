/*
 * Keeps binding sets and variable values in maps so that invocation code can run against the hub
 * port without a real store. Bindings are stored per set, node and direction, and values as
 * growing version lists per variable and context key. Resolving walks the bindings, takes each
 * value from the caller, the stored versions or the default, and produces a plan that the render
 * helper turns into prompt variables. Tests seed values, inspect the write log and can make one
 * write fail.
 */
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "application/ai/invocation/context_key.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "common/json/canonical_text.h"
#include "common/text/unicode.h"

// A Variable Hub in memory behind the control plane's port: binding sets,
// versioned values per context key (a lookup falls back to "global") and a
// resolver of explicit values, stored values and defaults.
class FakeVariableHub final : public vellumor::application::invocation::VariableHubPort {
 public:
  using Binding = vellumor::domain::VariableBinding;
  using Json = nlohmann::json;

  // An unknown triple gives an empty list rather than an error, so callers cannot tell an absent
  // set from an empty one; set_count can.
  std::vector<Binding> get_bindings(const std::string& set_id, const std::string& node_key,
                                    const std::string& direction) override {
    const auto found = sets_.find({set_id, node_key, direction});
    return found == sets_.end() ? std::vector<Binding>{} : found->second;
  }
  void set_bindings(const std::string& set_id, const std::string& node_key,
                    const std::string& direction, const std::vector<Binding>& bindings) override {
    // Replaces the whole list, so publishing the same set twice leaves one entry and no duplicate
    // bindings.
    sets_[{set_id, node_key, direction}] = bindings;
  }
  // Returns the version number of the stored value, starting at 1: the second write to the same
  // variable and context returns 2.
  std::optional<int> set_value(
      const vellumor::application::invocation::HubValueWrite& write) override {
    if (fail_next_write_) {
      // The flag is cleared before the throw, so exactly one write fails and a retry succeeds.
      // Nothing has been stored or logged at that point.
      fail_next_write_ = false;
      throw std::runtime_error(kWriteFailure);
    }
    auto& versions = values_[{write.key, write.context_key}];
    versions.push_back(write.value);
    writes_.push_back(write);
    return static_cast<int>(versions.size());
  }
  std::optional<std::string> definition_display_name(const std::string& key) override {
    const auto found = definitions_.find(key);
    if (found == definitions_.end()) return std::nullopt;
    return found->second;
  }
  // Picks a value for each enabled binding in a fixed order: explicit, stored, default. A required
  // binding with none of these is listed in required_missing instead of throwing; an optional one
  // is simply left out of the aliases.
  vellumor::domain::VariablePlan resolve(
      const vellumor::domain::InvocationDefinition& definition, const Json& explicit_variables,
      const Json& context, const std::optional<std::vector<Binding>>& input_bindings) override {
    vellumor::domain::VariablePlan plan;
    // A list passed by the caller replaces the stored set completely. An empty list counts as
    // given and does not fall back to the stored one.
    const auto bindings = input_bindings ? *input_bindings
                                         : get_bindings(definition.input_binding_set_id,
                                                        definition.node_key, "input");
    for (const auto& binding : bindings) {
      if (!binding.enabled) continue;
      plan.bindings.push_back(binding);
      // Presence decides, not content: an explicit null still wins over a stored value or default.
      if (explicit_variables.contains(binding.alias)) {
        plan.aliases[binding.alias] = explicit_variables.at(binding.alias);
        plan.lineage[binding.alias] = "explicit";
      } else if (auto stored = lookup(binding, context)) {
        plan.aliases[binding.alias] = *stored;
        plan.lineage[binding.alias] = "variable_hub";
      } else if (binding.default_value) {
        plan.aliases[binding.alias] = *binding.default_value;
        plan.lineage[binding.alias] = "default";
      } else if (binding.required) {
        plan.required_missing.push_back(binding.alias);
      }
    }
    // Explicit values that matched no enabled binding are passed through too, but without a
    // lineage entry. This includes a value given for a disabled binding.
    for (const auto& [alias, value] : explicit_variables.items()) {
      if (!plan.aliases.contains(alias)) plan.aliases[alias] = value;
    }
    plan.raw_aliases = plan.aliases;
    // Only the aliases are hashed, so two plans with equal values get the same hash even when one
    // took them from defaults and the other from the hub.
    plan.snapshot_hash = vellumor::json_text::stable_hash(plan.aliases);
    return plan;
  }
  // Offers each resolved value under its variable key as well as its alias, so a template may use
  // either name. With alias content bound to chapter.prose.draft, both names carry the text; a
  // name already present is not overwritten.
  Json build_prompt_render_variables(const vellumor::domain::VariablePlan& plan) override {
    Json variables = plan.aliases;
    for (const auto& binding : plan.bindings) {
      if (binding.enabled && !binding.variable_key.empty() &&
          plan.aliases.contains(binding.alias) && !variables.contains(binding.variable_key)) {
        variables[binding.variable_key] = plan.aliases.at(binding.alias);
      }
    }
    return variables;
  }
  // Adds a nested form beside each dotted name: "chapter.summary" stays as it is and also becomes
  // summary inside a chapter object, so templates can reach it by path.
  Json aliases_with_dotted_variables(const Json& aliases) override {
    Json expanded = aliases;
    for (const auto& [name, value] : aliases.items()) {
      if (name.find('.') == std::string::npos) continue;
      Json* node = &expanded;
      const auto parts = vellumor::text::split(name, ".");
      for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        Json& child = (*node)[parts[index]];
        // A step that is absent or holds a plain value is replaced by an object. If chapter was
        // itself a string alias, that string is lost from the expanded copy once a chapter.summary
        // alias is processed.
        if (!child.is_object()) child = Json::object();
        node = &child;
      }
      (*node)[parts.back()] = value;
    }
    return expanded;
  }
  // Walks the path through objects only, so a path that enters an array finds nothing. A null
  // stored at the end is returned as a JSON null, which differs from nullopt for a missing part.
  std::optional<Json> extract_path_value(const Json& payload, const std::string& path) override {
    if (path == "$") return payload;
    const Json* node = &payload;
    for (const auto& part : vellumor::text::split(path, ".")) {
      if (!node->is_object() || !node->contains(part)) return std::nullopt;
      node = &node->at(part);
    }
    return *node;
  }
  // Scans both templates for placeholders and adds a required binding for each dotted name that no
  // binding covers yet. The given bindings stay first and unchanged, and added lists the new alias
  // and name pairs.
  vellumor::application::invocation::DeclaredBindings derive_prompt_declared_input_bindings(
      const std::vector<Binding>& bindings, const std::string& system_template,
      const std::string& user_template) override {
    vellumor::application::invocation::DeclaredBindings derived{bindings, {}};
    for (const auto& text : {system_template, user_template}) {
      for (std::size_t at = text.find("{{"); at != std::string::npos;
           at = text.find("{{", at + 2)) {
        const auto end = text.find("}}", at);
        const std::string name = vellumor::text::strip(text.substr(at + 2, end - at - 2));
        // Names without a dot are treated as aliases, not variable keys, so no binding is made for
        // them.
        if (name.find('.') == std::string::npos) continue;
        bool covered = false;
        // The check runs over the growing list, so a name used twice, or in both templates, is
        // added only once.
        for (const auto& binding : derived.bindings)
          covered = covered || binding.variable_key == name;
        if (covered) continue;
        std::string alias = name;
        // The alias is the name with dots turned into underscores: chapter.prose.draft becomes
        // chapter_prose_draft.
        for (char& c : alias) c = c == '.' ? '_' : c;
        derived.bindings.push_back(Binding{
            .alias = alias, .variable_key = name, .required = true, .source = "prompt_draft"});
        derived.added.emplace_back(alias, name);
      }
    }
    return derived;
  }

  // Test helpers.
  static constexpr char kWriteFailure[] = "database is locked";
  // The next set_value throws kWriteFailure, as a transient store failure would.
  void fail_next_write() { fail_next_write_ = true; }
  // Seeds a value as a new version without touching the write log or the pending failure, so
  // writes_ holds only what went through set_value.
  void put(const std::string& key, const std::string& context_key, const Json& value) {
    values_[{key, context_key}].push_back(value);
  }
  // The latest version wins; earlier ones remain in the list and keep the version numbers rising.
  std::optional<Json> current(const std::string& key, const std::string& context_key) const {
    const auto found = values_.find({key, context_key});
    if (found == values_.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
  }
  // Input and output bindings of one contract are separate entries, since direction is part of the
  // key.
  std::size_t set_count() const { return sets_.size(); }
  // Display names are not derived from bindings; a test fills this map directly.
  std::map<std::string, std::string> definitions_;
  std::vector<vellumor::application::invocation::HubValueWrite> writes_;

 private:
  // Looks in the context key for the binding's scope first, then in "global", so a scoped value
  // hides the global one. A binding without a variable key is never read from the hub.
  std::optional<Json> lookup(const Binding& binding, const Json& context) const {
    if (binding.variable_key.empty()) return std::nullopt;
    if (auto value = current(
            binding.variable_key,
            vellumor::application::invocation::context_key_for_scope(context, binding.scope))) {
      return value;
    }
    return current(binding.variable_key, "global");
  }

  bool fail_next_write_ = false;
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<Binding>> sets_;
  std::map<std::pair<std::string, std::string>, std::vector<Json>> values_;
};
