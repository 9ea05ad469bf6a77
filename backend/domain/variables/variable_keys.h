#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Variable keys and context keys of the Variable Hub: the alias pairs that
// name one fact twice, the expansion of a context key into the keys a lookup
// falls back through, and the scope and stage a key is listed under.
namespace vellumor::domain {

inline constexpr const char* kGlobalContextKey = "global";

// The five worldbuilding dimensions, in their fixed order.
inline constexpr std::array<std::string_view, 5> kWorldBuildingDimensionKeys = {
    "core_rules", "geography", "society", "culture", "daily_life"};

// Binding sources whose value serves one call only and never reaches the Hub.
inline constexpr std::array<std::string_view, 4> kRuntimeOnlyBindingSources = {
    "prompt_input", "runtime_only", "derived_config", "system_template"};

// Binding sources whose values stay out of review snapshots.
inline constexpr std::array<std::string_view, 3> kSnapshotExcludedBindingSources = {
    "runtime_only", "derived_config", "system_template"};

bool is_runtime_only_binding_source(std::string_view source);
bool is_snapshot_excluded_binding_source(std::string_view source);

// The other key of `key`'s alias pair ("novel.title" <-> "novel.setup.title"),
// or empty when the key has none.
std::string_view variable_key_alias(std::string_view key);

// The key trimmed, then its alias when it has a different one: one or two keys.
std::vector<std::string> variable_key_candidates(std::string_view key);

// The context keys a lookup in `context_key` consults, most specific first:
// every leading run of its "|" parts (empty parts dropped), longest first,
// then "global". Blank text and "global" give just "global".
std::vector<std::string> expand_context_keys(std::string_view context_key);

// "global" for the context key "global" (or blank), else "novel".
std::string scope_level_for_context(std::string_view context_key);

// The scope a Hub listing labels a key with: "global", "novel", "chapter",
// "scene", "beat" or "runtime", by the key's leading family.
std::string hub_variable_scope(std::string_view key);
// The stage a Hub listing labels a key with: "setup", "worldbuilding",
// "characters", "locations", "planning", "writing", "review" or "runtime".
std::string hub_variable_stage(std::string_view key);

// The type a bare value is named with: "boolean", "integer", "float", "list",
// "object", else "string".
std::string infer_value_type(const nlohmann::ordered_json& value);
std::string infer_value_type(const nlohmann::json& value);

}  // namespace vellumor::domain
