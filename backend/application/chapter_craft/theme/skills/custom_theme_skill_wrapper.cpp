/*
 * The constructor turns one JSON record into plain strings and lists, so the hooks never touch
 * JSON again. Two helpers absorb missing or oddly typed members, after which an empty key or name
 * is refused. The beat hook then matches the prepared triggers against description and focus.
 */
#include "application/chapter_craft/theme/skills/custom_theme_skill_wrapper.h"

#include <algorithm>

#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {
namespace {

std::string custom_skill_text(const nlohmann::json& record, const char* member) {
  if (!record.is_object() || !record.contains(member)) return {};
  const auto& value = record[member];
  // Strings are taken directly because dump() would add quotes; other values become their JSON
  // text, so 7 gives "7".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

std::vector<std::string> custom_skill_texts(const nlohmann::json& record, const char* member) {
  std::vector<std::string> items;
  // A member that is not an array, such as a single string, gives an empty list, not a one-item
  // list.
  if (!record.is_object() || !record.contains(member) || !record[member].is_array()) return items;
  for (const auto& item : record[member])
    items.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return items;
}

}  // namespace

CustomThemeSkillWrapper::CustomThemeSkillWrapper(const nlohmann::json& record)
    : skill_key_(custom_skill_text(record, "skill_key")),
      skill_name_(custom_skill_text(record, "skill_name")),
      description_(custom_skill_text(record, "skill_description")),
      genres_(custom_skill_texts(record, "compatible_genres")),
      context_prompt_(custom_skill_text(record, "context_prompt")),
      beat_prompt_(custom_skill_text(record, "beat_prompt")),
      audit_checks_(custom_skill_texts(record, "audit_checks")) {
  // Missing and null members have already become empty strings, so one test covers all three
  // cases.
  if (skill_key_.empty()) throw InvalidCustomSkillError("custom skill record has no skill_key");
  if (skill_name_.empty()) throw InvalidCustomSkillError("custom skill record has no skill_name");
  // Only the ASCII comma separates triggers: a full-width "，" stays inside
  // one trigger word, as authors' records have always been read.
  for (const auto& piece : text::split(custom_skill_text(record, "beat_triggers"), ",")) {
    // "战斗, ,突破" yields "战斗" and "突破". An empty trigger must not be kept: find() would match it in
    // every text.
    std::string trigger = text::strip(piece);
    if (!trigger.empty()) triggers_.push_back(std::move(trigger));
  }
}

std::string CustomThemeSkillWrapper::on_beat_enhance(const std::string& beat_description,
                                                     const std::string& beat_focus, int,
                                                     const std::string&) const {
  if (beat_prompt_.empty()) return {};
  if (triggers_.empty()) return beat_prompt_;
  // The space keeps a trigger without spaces from matching across the seam between description and
  // focus.
  const std::string searched = beat_description + " " + beat_focus;
  const bool fired = std::any_of(
      triggers_.begin(), triggers_.end(),
      [&](const std::string& trigger) { return searched.find(trigger) != std::string::npos; });
  return fired ? beat_prompt_ : std::string();
}

}  // namespace vellumor::application::chapter_craft
