/*
 * Compares what an outline has characters do with the magic and weapon stored for them, and
 * returns a warning for each mismatch. detect first turns the outline into two action lists
 * through the keyword tables. It then walks the name-to-id pairs, keeps the entities whose name
 * occurs in the outline, and reads their settings by id from entity_states. The comparison is
 * plain substring matching, so nothing here knows which character performs an action.
 */
#include "application/chapter_craft/dtos/conflict_detection_service.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {

namespace {

using PlainJson = nlohmann::json;

auto& conflict_detection_log() {
  static auto logger = logging::get_logger("application.engine.conflict_detection");
  return logger;
}

struct ActionKeyword {
  std::string_view keyword;
  std::string_view compared_as;  // the name the settings are compared with
};

// Searched in the outline as written, in this order.
constexpr std::array<ActionKeyword, 8> kMagicKeywords = {{
    {"火球", "火系"},
    {"火系", "火系"},
    {"火焰", "火系"},
    {"水球", "水系"},
    {"水系", "水系"},
    {"冰系", "冰系"},
    {"雷电", "雷系"},
    {"风系", "风系"},
}};
// The compared name is a single character so that longer stored names still match: 拔剑 maps to 剑,
// which a stored 长剑 contains.
constexpr std::array<ActionKeyword, 4> kWeaponKeywords = {{
    {"拔剑", "剑"},
    {"挥剑", "剑"},
    {"射箭", "弓"},
    {"开枪", "枪"},
}};

// The state's text under `key`, else under `fallback_key` when `key` is
// missing or empty; the value as stored (a non-text one is not compared).
const PlainJson* setting_of(const PlainJson& state, const char* key, const char* fallback_key) {
  // Only a missing, null or empty-text value falls through to the second key. A number under
  // magic_type is returned as it is, so 魔法 is not consulted and the caller skips the comparison.
  const auto found = state.find(key);
  if (found != state.end() && !found->is_null() &&
      !(found->is_string() && found->get_ref<const std::string&>().empty())) {
    return &*found;
  }
  const auto fallback = state.find(fallback_key);
  return fallback != state.end() && !fallback->is_null() ? &*fallback : nullptr;
}

template <std::size_t N>
std::vector<std::string_view> actions_in(const std::string& outline,
                                         const std::array<ActionKeyword, N>& table) {
  std::vector<std::string_view> actions;
  // Each matching row adds an entry and duplicates stay: an outline with 火球 and 火焰 yields 火系
  // twice.
  for (const auto& row : table) {
    if (outline.find(row.keyword) != std::string::npos) actions.push_back(row.compared_as);
  }
  return actions;
}

// Containment in either direction counts as agreement: 火系法师 contains 火系, and a bare 火 is contained
// in it. An empty setting is found in every action, so it never raises a conflict.
bool either_contains(const std::string& setting, std::string_view action) {
  return setting.find(action) != std::string::npos ||
         std::string_view(action).find(setting) != std::string_view::npos;
}

}  // namespace

std::vector<GhostAnnotation> ConflictDetectionService::detect(
    const std::string& outline, const PlainJson& entity_states,
    const std::vector<std::pair<std::string, std::string>>& name_to_id,
    const PlainJson* /*scene_analysis*/) const {
  std::vector<GhostAnnotation> annotations;
  if (!entity_states.is_object() || entity_states.empty()) {
    VLOG_DEBUG(conflict_detection_log(), "Conflict detection skipped: no entity states");
    return annotations;
  }
  try {
    // The keywords are searched in the whole outline, not near a name, so
    // every named entity gets the same actions.
    const std::vector<std::string_view> magic_actions = actions_in(outline, kMagicKeywords);
    const std::vector<std::string_view> weapon_actions = actions_in(outline, kWeaponKeywords);
    // Without an action there is nothing to contradict, so lowercasing and the entity walk are
    // skipped.
    if (magic_actions.empty() && weapon_actions.empty()) return annotations;
    const std::string lowered_outline = text::to_lower(outline);
    for (const auto& [entity_name, entity_id] : name_to_id) {
      // Both sides are lowercased, so a name in Latin letters matches whatever its case.
      if (lowered_outline.find(text::to_lower(entity_name)) == std::string::npos) continue;
      const auto state = entity_states.find(entity_id);
      // The comparison with end() must stay ahead of the uses of state, since an unknown id leaves
      // nothing to dereference.
      if (entity_id.empty() || state == entity_states.end() || !state->is_object() ||
          state->empty())
        continue;
      if (const PlainJson* magic = setting_of(*state, "magic_type", "魔法");
          magic != nullptr && magic->is_string()) {
        const std::string& magic_type = magic->get_ref<const std::string&>();
        // Actions are judged one by one. With 火球 and 水球 in the outline, a character stored as 冰系
        // gets two warnings: 火系 against 冰系, then 水系 against 冰系.
        for (const auto action : magic_actions) {
          if (either_contains(magic_type, action)) continue;
          annotations.emplace_back("setting_conflict", "warning",
                                   "设定库中 " + entity_name + " 为 [" + magic_type +
                                       "]，此处使用了 [" + std::string(action) + "]",
                                   entity_id, entity_name, magic_type, std::string(action));
        }
      }
      if (const PlainJson* weapon = setting_of(*state, "weapon", "武器");
          weapon != nullptr && weapon->is_string()) {
        const std::string& weapon_text = weapon->get_ref<const std::string&>();
        for (const auto action : weapon_actions) {
          if (either_contains(weapon_text, action)) continue;
          annotations.emplace_back("setting_conflict", "warning",
                                   "设定库中 " + entity_name + " 的武器为 [" + weapon_text +
                                       "]，此处使用了 [" + std::string(action) + "]",
                                   entity_id, entity_name, weapon_text, std::string(action));
        }
      }
    }
  } catch (const std::exception& error) {
    VLOG_ERROR(conflict_detection_log(), "Conflict detection failed: {}", error.what());
    // Annotations gathered before the exception are still returned, so callers may receive a
    // partial list.
    return annotations;
  }
  VLOG_INFO(conflict_detection_log(), "Conflict detection completed: {} annotations",
            annotations.size());
  return annotations;
}

}  // namespace vellumor::application::chapter_craft
