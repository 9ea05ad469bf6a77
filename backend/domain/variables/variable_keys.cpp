/*
 * Works out the names under which a variable may be found and the labels it is listed with. A key
 * expands to itself and its alias, and a context key to a chain that runs from most specific to
 * global. Scope and stage labels come from the text of the key alone, by ordered tests where the
 * first match decides. Nothing here holds changing state, and an unknown key gets a default label,
 * not an error.
 */
#include "domain/variables/variable_keys.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"

namespace vellumor::domain {

namespace {

// Each pair names one fact; the table is read in both directions.
constexpr std::pair<std::string_view, std::string_view> kAliasPairs[] = {
    {"novel.title", "novel.setup.title"},
    {"novel.premise", "novel.setup.premise"},
    {"novel.target_chapters", "novel.setup.target_chapters"},
    {"novel.target_words_per_chapter", "novel.setup.target_words_per_chapter"},
    {"novel.genre_label", "novel.setup.genre_label"},
    {"novel.genre_major", "novel.setup.genre_major"},
    {"novel.genre_theme", "novel.setup.genre_theme"},
    {"novel.world_preset", "novel.setup.world_preset"},
    {"novel.story_structure", "novel.setup.story_structure"},
    {"novel.pacing_control", "novel.setup.pacing_control"},
    {"novel.writing_style", "novel.setup.writing_style"},
    {"novel.special_requirements", "novel.setup.special_requirements"},
    {"worldbuilding.style", "novel.style.guide"},
    {"worldbuilding.content", "novel.worldbuilding"},
    {"worldbuilding.core_rules", "novel.worldbuilding.core_rules"},
    {"worldbuilding.geography", "novel.worldbuilding.geography"},
    {"worldbuilding.society", "novel.worldbuilding.society"},
    {"worldbuilding.culture", "novel.worldbuilding.culture"},
    {"worldbuilding.daily_life", "novel.worldbuilding.daily_life"},
    {"characters.list", "novel.characters.list"},
    {"characters.protagonist", "novel.characters.protagonist"},
    {"locations.list", "novel.locations.list"},
    {"plot.fusion_contract", "novel.plot.fusion_contract"},
    {"plot.main_options", "novel.plot.main_options"},
    {"plot.main_options_json", "novel.plot.main_options_json"},
    {"plot.outline", "novel.plot.outline"},
    {"plot.main_story_overview", "novel.plot.main_story_overview"},
    {"plot.stage_plan", "novel.plot.stage_plan"},
    {"plot.expected_ending", "novel.plot.expected_ending"},
    {"plot.core_conflict", "novel.plot.core_conflict"},
};

bool starts_with_any(std::string_view key, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return key.starts_with(prefix); });
}

bool contains(std::string_view key, std::string_view part) {
  return key.find(part) != std::string_view::npos;
}

}  // namespace

bool is_runtime_only_binding_source(std::string_view source) {
  return std::find(kRuntimeOnlyBindingSources.begin(), kRuntimeOnlyBindingSources.end(), source) !=
         kRuntimeOnlyBindingSources.end();
}

bool is_snapshot_excluded_binding_source(std::string_view source) {
  return std::find(kSnapshotExcludedBindingSources.begin(), kSnapshotExcludedBindingSources.end(),
                   source) != kSnapshotExcludedBindingSources.end();
}

// The result views a string literal in the table, so it stays valid after key is gone. Matching is
// exact, so the key has to be trimmed beforehand. The first row that matches decides, so a key
// listed in two rows would reach only the earlier partner.
std::string_view variable_key_alias(std::string_view key) {
  for (const auto& [first, second] : kAliasPairs) {
    if (key == first) return second;
    if (key == second) return first;
  }
  return {};
}

std::vector<std::string> variable_key_candidates(std::string_view key) {
  // Trimming comes first because the alias table matches exactly: novel.title with spaces around
  // it gives novel.title, then novel.setup.title.
  std::vector<std::string> candidates{text::strip(key)};
  const std::string_view alias = variable_key_alias(candidates.front());
  // The alias points into the table, not into candidates, so growing the vector here cannot
  // invalidate it.
  if (!alias.empty() && alias != candidates.front()) candidates.emplace_back(alias);
  return candidates;
}

std::vector<std::string> expand_context_keys(std::string_view context_key) {
  const std::string key = text::strip(context_key);
  if (key.empty() || key == kGlobalContextKey) return {kGlobalContextKey};
  std::vector<std::string> parts;
  for (auto& part : text::split(key, "|")) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  std::vector<std::string> keys;
  // Each round drops one part from the right: novel_id:n1|chapter_number:3 gives itself, then
  // novel_id:n1, and global is added below.
  for (std::size_t count = parts.size(); count > 0; --count) {
    keys.push_back(text::join(std::vector<std::string>(parts.begin(), parts.begin() + count), "|"));
  }
  // The chain already ends in global when that is its first part, so it is added only if absent
  // and is not consulted twice. Text made of separators alone leaves no parts and ends up with
  // just global.
  if (std::find(keys.begin(), keys.end(), kGlobalContextKey) == keys.end())
    keys.emplace_back(kGlobalContextKey);
  return keys;
}

// A context key that names a chapter still counts as novel, since its parts are not looked at.
std::string scope_level_for_context(std::string_view context_key) {
  const std::string key = text::strip(context_key);
  return key.empty() || key == kGlobalContextKey ? "global" : "novel";
}

std::string hub_variable_scope(std::string_view key) {
  // Each prefix includes its dot, so a bare novel without a dot falls through to runtime.
  if (key.starts_with("global.")) return "global";
  if (starts_with_any(key, {"novel.", "worldbuilding.", "characters.", "locations.", "plot."}))
    return "novel";
  if (key.starts_with("chapter.")) return "chapter";
  if (key.starts_with("scene.")) return "scene";
  if (key.starts_with("beat.")) return "beat";
  return "runtime";
}

std::string hub_variable_stage(std::string_view key) {
  // Tested before the families, so plot.setup.x is labelled setup and not planning. The dots on
  // both sides require a whole inner segment, so a key that starts or ends with setup does not
  // match here.
  if (contains(key, ".setup.")) return "setup";
  if (key.starts_with("worldbuilding.") || contains(key, ".worldbuilding.")) return "worldbuilding";
  if (key.starts_with("characters.") || contains(key, ".characters.")) return "characters";
  if (key.starts_with("locations.") || contains(key, ".locations.")) return "locations";
  if (key.starts_with("plot.") || contains(key, ".plot.") || contains(key, ".planning."))
    return "planning";
  if (contains(key, ".writing.")) return "writing";
  if (contains(key, ".review.")) return "review";
  return "runtime";
}

namespace {

// One template serves both JSON types, which differ in how they order object members. Null has no
// type name of its own and comes out as string, and unsigned numbers count as integer.
template <typename Json>
std::string value_type_of(const Json& value) {
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "float";
  if (value.is_array()) return "list";
  if (value.is_object()) return "object";
  return "string";
}

}  // namespace

std::string infer_value_type(const nlohmann::ordered_json& value) { return value_type_of(value); }
std::string infer_value_type(const nlohmann::json& value) { return value_type_of(value); }

}  // namespace vellumor::domain
