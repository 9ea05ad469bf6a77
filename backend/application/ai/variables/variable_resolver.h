#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_records.h"

namespace vellumor::domain {
class VariableHubRepository;
}

namespace vellumor::application {

// Decides the value of every template variable of one AI call: each input
// binding's alias takes the caller's explicit value, else the Hub's value in
// the call's context key, else a default; a structured value may be narrowed
// by the binding's source path and rendered by its projection or render
// mode. The plan says which required aliases found nothing, where each value
// came from, and holds the review snapshot (items grouped by scope and stage
// under Chinese titles, with a hash that is stable across runs).
//
// Thread safety: keeps nothing between calls; reads the Hub on the calling thread.
class VariableResolver {
 public:
  // `hub` must outlive the resolver.
  explicit VariableResolver(domain::VariableHubRepository& hub);

  // `input_bindings`, when given, replaces the definition's stored input set (a
  // session's own view of its bindings). Throws the Hub's read errors; only
  // the listing of context items is allowed to fail silently.
  domain::VariablePlan resolve(
      const domain::InvocationDefinition& definition, const nlohmann::json& explicit_variables,
      const nlohmann::json& context,
      const std::optional<std::vector<domain::VariableBinding>>& input_bindings = std::nullopt);

 private:
  domain::VariableHubRepository& hub_;
};

// The Hub context key of a call: the context's novel_id, act_id, chapter_id,
// chapter_number, scene_id and beat_index, in this order, each present and
// not empty text, as "name:value" joined by "|"; "global" when none is.
std::string call_context_key(const nlohmann::json& context);

// The names under which a binding's value is also offered: its variable key
// and the short forms of "novel.setup.*" and "novel.*" keys, without its own
// alias ("premise" bound to "novel.setup.premise" gives "novel.setup.premise",
// "novel_setup.premise", "setup.premise"). Sorted.
std::vector<std::string> public_alias_names(const domain::VariableBinding& binding);

// The review snapshot's group of a scope and a stage: "小说变量 · 设定".
std::string snapshot_group_title(const std::string& scope, const std::string& stage);

}  // namespace vellumor::application
