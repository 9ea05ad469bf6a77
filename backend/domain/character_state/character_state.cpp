/*
 * Selects from a character's stored marks what matters at a given chapter, classifies deviations
 * and writes the prompt note. The filters return copies in stored order and leave the state
 * untouched; build_context_injection puts its text together from their results. A current chapter
 * of 0 or less means no chapter is known, and fading is then ignored. The map form nests the
 * marks' own maps, so their range checks also run when a whole state is read.
 */
#include "domain/character_state/character_state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "domain/shared/enum_text.h"
#include "domain/shared/record_fields.h"

namespace vellumor::domain {
namespace {

using nlohmann::ordered_json;
namespace fields = record_fields;

constexpr EnumText<BreakpointType> kBreakpoints[] = {
    {BreakpointType::kOoc, "ooc"},
    {BreakpointType::kCharacterBreakout, "breakout"},
    {BreakpointType::kScarTriggered, "scar_triggered"},
};

constexpr int kBreakoutPriority = 8;
// Must stay above 1, the floor of effective_intensity for an active scar; at 1 no scar would ever
// drop out of the list.
constexpr int kLivingScarIntensity = 2;

template <class Item>
ordered_json dicts(const std::vector<Item>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item.to_dict());
  return out;
}

// A missing key or a value that is no array gives an empty list, but a single item that fails its
// range check throws and ends the whole read.
template <class Item>
std::vector<Item> items_of(const ordered_json& data, const char* key) {
  std::vector<Item> out;
  const auto found = data.find(key);
  if (found == data.end() || !found->is_array()) return out;
  for (const auto& item : *found) out.push_back(Item::from_dict(item));
  return out;
}

}  // namespace

std::string_view to_text(BreakpointType type) { return enum_to_text(kBreakpoints, type); }

std::vector<Scar> CharacterState::get_active_scars(int current_chapter) const {
  std::vector<Scar> out;
  for (const auto& scar : scars) {
    if (!scar.is_active) continue;
    // A scar of intensity 7 from chapter 1 is at 2 through chapter 60 and still listed; in chapter
    // 61 it falls to 1 and is left out.
    if (current_chapter > 0 && scar.effective_intensity(current_chapter) < kLivingScarIntensity)
      continue;
    out.push_back(scar);
  }
  return out;
}

std::vector<Motivation> CharacterState::get_active_motivations() const {
  std::vector<Motivation> out;
  for (const auto& motivation : motivations) {
    if (motivation.is_active) out.push_back(motivation);
  }
  return out;
}

std::vector<Motivation> CharacterState::get_top_motivations(std::size_t limit) const {
  auto active = get_active_motivations();
  // Sorts the copy, so stored order survives and decides ties: priorities 5, 8, 5, 9 with limit 3
  // give 9, 8 and the first 5.
  std::stable_sort(active.begin(), active.end(), [](const Motivation& a, const Motivation& b) {
    return a.priority > b.priority;
  });
  // The size test matters: a bare resize would pad a shorter list with default motivations, each
  // active with a fresh id.
  if (active.size() > limit) active.resize(limit);
  return active;
}

// Fading is left out on purpose of the match: a scar too faint for get_active_scars can still be
// triggered here.
std::vector<Scar> CharacterState::check_scar_trigger(const std::vector<std::string>& tags) const {
  std::vector<Scar> out;
  for (const auto& scar : scars) {
    if (scar.is_active && scar.matches_sensitivity(tags)) out.push_back(scar);
  }
  return out;
}

BreakpointType CharacterState::is_character_breakout(
    const std::vector<std::string>& conflict_tags) const {
  if (!check_scar_trigger(conflict_tags).empty()) return BreakpointType::kScarTriggered;
  // Looks at priority alone; conflict_tags play no part, so a strong active motivation gives a
  // breakout for any conflict that touches no scar.
  for (const auto& motivation : motivations) {
    if (motivation.is_active && motivation.priority >= kBreakoutPriority)
      return BreakpointType::kCharacterBreakout;
  }
  return BreakpointType::kOoc;
}

std::string CharacterState::build_context_injection(
    int current_chapter, const std::optional<std::string>& display_name) const {
  // Tests the stored lists, not the active ones: a state with only inactive marks still yields the
  // label line, while a summary without marks yields nothing.
  if (scars.empty() && motivations.empty()) return "";
  std::string label = display_name ? text::strip(*display_name) : "";
  // A display name of blanks alone is empty after stripping and also falls back to the id.
  if (label.empty()) label = character_id;
  std::string note = "  " + label + "：";
  for (const auto& scar : get_active_scars(current_chapter)) {
    // Uses the same chapter test as get_active_scars, so with a chapter given the strength shown
    // is at least 2.
    const int shown =
        current_chapter > 0 ? scar.effective_intensity(current_chapter) : scar.intensity;
    note += "\n    经历过：[第" + std::to_string(scar.source_chapter) + "章] " + scar.source_event +
            " → " + scar.impact + "(强度" + std::to_string(shown) + "/10)";
    if (!scar.sensitivity_tags.empty()) {
      std::string tags;
      // Only the first three tags are written, which keeps the line short; their stored order
      // therefore matters.
      for (std::size_t i = 0; i < scar.sensitivity_tags.size() && i < 3; ++i) {
        tags += (i == 0 ? "" : "/") + scar.sensitivity_tags[i];
      }
      note += "\n      触发词: " + tags;
    }
  }
  for (const auto& motivation : get_top_motivations(3)) {
    note += "\n    当前驱动力：" + motivation.description + "(P" +
            std::to_string(motivation.priority) + ")";
  }
  if (!current_state_summary.empty()) note += "\n    状态: " + current_state_summary;
  return note;
}

ordered_json CharacterState::to_dict() const {
  return {{"character_id", character_id},
          {"novel_id", novel_id},
          {"base_traits", base_traits},
          {"scars", dicts(scars)},
          {"motivations", dicts(motivations)},
          {"emotional_arc", dicts(emotional_arc)},
          {"current_state_summary", current_state_summary},
          {"last_updated_chapter", last_updated_chapter}};
}

// Unlike the marks, the state has no constructor check, so ids and last_updated_chapter are taken
// as read.
CharacterState CharacterState::from_dict(const ordered_json& data) {
  CharacterState state;
  state.character_id = fields::text(data, "character_id");
  state.novel_id = fields::text(data, "novel_id");
  state.base_traits = fields::text_list(data, "base_traits");
  state.scars = items_of<Scar>(data, "scars");
  state.motivations = items_of<Motivation>(data, "motivations");
  state.emotional_arc = items_of<EmotionalArcNode>(data, "emotional_arc");
  state.current_state_summary = fields::text(data, "current_state_summary");
  state.last_updated_chapter = fields::integer(data, "last_updated_chapter", 0);
  return state;
}

}  // namespace vellumor::domain
