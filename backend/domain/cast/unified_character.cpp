/*
 * Creates character records, applies per-chapter state changes to them and renders their voice as
 * a block of prompt-style text lines.
 */
#include "domain/cast/unified_character.h"

#include "domain/shared/clock.h"

namespace vellumor::domain::unified {

Character::Character(CharacterId id_value, std::string novel, std::string name_text)
    : id(std::move(id_value)),
      novel_id(std::move(novel)),
      name(std::move(name_text)),
      created_at(utcnow_iso()),
      updated_at(utcnow_iso()) {}

void Character::update_state(int chapter_number, const std::string& new_mental_state,
                             const std::string& summary, const nlohmann::ordered_json& arc_entry) {
  // Empty arguments mean "leave as is", so this method cannot clear a mental state or summary.
  if (!new_mental_state.empty()) mental_state = new_mental_state;
  if (!summary.empty()) current_state_summary = summary;
  // Null, {} and [] are skipped; anything else is appended as a single entry, and earlier entries
  // stay.
  if (!arc_entry.is_null() && !arc_entry.empty()) emotional_arc.push_back(arc_entry);
  last_updated_chapter = chapter_number;
  updated_at = utcnow_iso();
}

std::string Character::to_voice_lock() const {
  std::string lock = "[角色声纹 - " + name + "]";
  if (!core_belief.empty()) lock += "\n核心信念: " + core_belief;
  if (!verbal_tic.empty()) lock += "\n口头禅: " + verbal_tic;
  if (!voice_style.empty()) lock += "\n语言风格: " + voice_style;
  // Any state other than exactly "NORMAL" adds the line, even an empty one, and the brackets
  // appear even without a reason.
  if (mental_state != "NORMAL")
    lock += "\n当前状态: " + mental_state + "（" + mental_state_reason + "）";
  return lock;
}

}  // namespace vellumor::domain::unified
