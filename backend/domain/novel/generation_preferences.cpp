/*
 * Turns loosely typed stored settings into a typed preferences record and back. Stored text is
 * parsed and handed to from_dict, where small readers for flags, presets and thresholds each
 * settle on a usable value instead of reporting an error. A patch takes the same road: the base is
 * written out as a map, known keys are overlaid, and the whole map is read again, so patched
 * values obey the same rules as stored ones. A setting therefore has to appear in the key list,
 * the writer and the reader alike.
 */
#include "domain/novel/generation_preferences.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

// merge_patch filters by this list, so a setting missing here would still load and save, but
// patches to it would be silently ignored.
constexpr std::string_view kKeys[] = {
    "locked_genre",
    "locked_world_preset",
    "locked_story_structure",
    "locked_pacing_control",
    "locked_writing_style",
    "locked_special_requirements",
    "phase_display_mode",
    "smart_truncate_enabled",
    "beat_hard_cap_enabled",
    "conductor_converge_threshold",
    "conductor_land_threshold",
    "inline_prose_aggregation_enabled",
    "pause_after_each_chapter_audit",
    "audit_pause_on_hard_fail",
    "audit_pause_on_anti_ai_severe",
};

bool is_known_key(std::string_view key) {
  for (std::string_view known : kKeys) {
    if (known == key) return true;
  }
  return false;
}

bool truthy(const Json& value) { return text::is_truthy(value); }

// The fallback covers an absent key only; a key that is present, even with null, is judged by its
// truthiness.
bool flag(const Json& raw, const char* key, bool fallback) {
  const auto it = raw.find(key);
  return it == raw.end() ? fallback : truthy(*it);
}

// Falsy values collapse to empty text before any conversion, so a stored null does not turn into a
// word. Other non-string values are rendered as text.
std::string preset(const Json& raw, const char* key) {
  const auto it = raw.find(key);
  if (it == raw.end() || !truthy(*it)) return "";
  if (it->is_string()) return it->get<std::string>();
  return text::str(nlohmann::json(*it));
}

// A decimal number written as text, with the leniency of the stored data's
// readers: surrounding white space, a leading "+", "_" between digits, and
// inf / nan spellings.
std::optional<double> number_from_text(std::string_view raw_text) {
  std::string digits = text::strip(raw_text);
  // std::from_chars does not accept a leading "+", so it is removed here. A second sign is
  // refused, or "+-5" would be read as -5.
  if (!digits.empty() && digits.front() == '+') {
    digits.erase(0, 1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return std::nullopt;
  }
  if (digits.find('_') != std::string::npos) {
    std::string joined;
    for (std::size_t idx = 0; idx < digits.size(); ++idx) {
      if (digits[idx] != '_') {
        joined += digits[idx];
        continue;
      }
      // An underscore needs a digit on both sides: "1_000" becomes "1000", while "_1", "1_" and
      // "1__0" are refused.
      const bool between_digits = idx > 0 && idx + 1 < digits.size() &&
                                  std::isdigit(static_cast<unsigned char>(digits[idx - 1])) &&
                                  std::isdigit(static_cast<unsigned char>(digits[idx + 1]));
      if (!between_digits) return std::nullopt;
    }
    digits = joined;
  }
  if (digits.empty()) return std::nullopt;
  double value = 0.0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  // The whole text has to be consumed, so "0.5x" is refused although its first three characters
  // parse. A number out of double's range is refused as well.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<double> real_value(const Json& value) {
  // Booleans count as 1 and 0. A stored true is thus kept as a landing threshold of 1.0 but
  // dropped as a converging one, whose range excludes 1.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return number_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Absent, null, unreadable and out-of-range values all end as no value; nothing is clamped. With
// `include_one` false, "0.8" gives 0.8 and 1.0 gives nothing; with it true, 1.0 is kept and 1.2 is
// not.
std::optional<double> threshold(const Json& raw, const char* key, bool include_one) {
  const auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return std::nullopt;
  const std::optional<double> value = real_value(*it);
  if (!value) return std::nullopt;
  // NaN fails every comparison and so falls out here too.
  const bool in_range = *value > 0.0 && (include_one ? *value <= 1.0 : *value < 1.0);
  return in_range ? value : std::nullopt;
}

}  // namespace

Json GenerationPreferences::to_dict() const {
  Json out = Json::object();
  out["locked_genre"] = locked_genre;
  out["locked_world_preset"] = locked_world_preset;
  out["locked_story_structure"] = locked_story_structure;
  out["locked_pacing_control"] = locked_pacing_control;
  out["locked_writing_style"] = locked_writing_style;
  out["locked_special_requirements"] = locked_special_requirements;
  out["phase_display_mode"] = phase_display_mode;
  out["smart_truncate_enabled"] = smart_truncate_enabled;
  out["beat_hard_cap_enabled"] = beat_hard_cap_enabled;
  // An unset threshold is written as null, which threshold() reads back as unset, so writing and
  // rereading keeps it.
  out["conductor_converge_threshold"] =
      conductor_converge_threshold ? Json(*conductor_converge_threshold) : Json(nullptr);
  out["conductor_land_threshold"] =
      conductor_land_threshold ? Json(*conductor_land_threshold) : Json(nullptr);
  out["inline_prose_aggregation_enabled"] = inline_prose_aggregation_enabled;
  out["pause_after_each_chapter_audit"] = pause_after_each_chapter_audit;
  out["audit_pause_on_hard_fail"] = audit_pause_on_hard_fail;
  out["audit_pause_on_anti_ai_severe"] = audit_pause_on_anti_ai_severe;
  return out;
}

GenerationPreferences GenerationPreferences::from_dict(const Json& raw) {
  GenerationPreferences prefs;
  if (!raw.is_object() || raw.empty()) return prefs;
  prefs.locked_genre = preset(raw, "locked_genre");
  prefs.locked_world_preset = preset(raw, "locked_world_preset");
  prefs.locked_story_structure = preset(raw, "locked_story_structure");
  prefs.locked_pacing_control = preset(raw, "locked_pacing_control");
  prefs.locked_writing_style = preset(raw, "locked_writing_style");
  prefs.locked_special_requirements = preset(raw, "locked_special_requirements");
  prefs.phase_display_mode = flag(raw, "phase_display_mode", false);
  prefs.smart_truncate_enabled = flag(raw, "smart_truncate_enabled", false);
  prefs.beat_hard_cap_enabled = flag(raw, "beat_hard_cap_enabled", false);
  prefs.conductor_converge_threshold =
      threshold(raw, "conductor_converge_threshold", /*include_one=*/false);
  prefs.conductor_land_threshold = threshold(raw, "conductor_land_threshold", /*include_one=*/true);
  prefs.inline_prose_aggregation_enabled = flag(raw, "inline_prose_aggregation_enabled", false);
  prefs.pause_after_each_chapter_audit = flag(raw, "pause_after_each_chapter_audit", false);
  prefs.audit_pause_on_hard_fail = flag(raw, "audit_pause_on_hard_fail", false);
  prefs.audit_pause_on_anti_ai_severe = flag(raw, "audit_pause_on_anti_ai_severe", false);
  return prefs;
}

GenerationPreferences GenerationPreferences::from_json(std::string_view stored) {
  if (text::is_blank(stored)) return {};
  // With exceptions off, a syntax error yields a discarded value, which the next line tests for.
  Json parsed = Json::parse(stored, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  return from_dict(parsed);
}

GenerationPreferences GenerationPreferences::merge_patch(const GenerationPreferences& base,
                                                         const Json& patch) {
  if (!patch.is_object() || patch.empty()) return base;
  // Starting from the full map lets unpatched fields keep the base's values.
  Json merged = base.to_dict();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // The new value replaces the old one before it is checked. If the base holds a converging
    // threshold of 0.7 and the patch says 1.5, the result is unset, not 0.7; a null patch value
    // clears it too.
    if (is_known_key(it.key())) merged[it.key()] = it.value();
  }
  return from_dict(merged);
}

}  // namespace vellumor::domain
