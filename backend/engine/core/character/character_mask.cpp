/*
 * Builds a mask from a loosely shaped JSON map, prints it as a block of prompt lines, and tests a
 * piece of behaviour text against it. from_character_dict fills the mask; to_t0_fact_lock and
 * validate_behavior only read it. The belief rules in validate_behavior rest on small matchers
 * that pass byte offsets along: name_ends finds where the name stops, gap_ends lists the places a
 * phrase may begin after it, and phrase_ends tests the phrases there. Offsets move by whole code
 * points, so gaps are counted in characters and not in bytes.
 */
#include "engine/core/character/character_mask.h"

#include <initializer_list>
#include <string_view>

#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::engine {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kTerseLimit = 200;  // "惜字如金": longer actions warn
constexpr std::size_t kChattyLimit = 20;  // "话多": shorter actions warn

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (contains(text, word)) return true;
  }
  return false;
}

// Byte offsets of the code points that begin within `max_gap` code points
// after `from`, the gap holding no line feed: where a phrase may start.
std::vector<std::size_t> gap_ends(std::string_view text, std::size_t from, int max_gap) {
  // `from` itself is the first candidate, so a phrase directly after the name counts as a gap of
  // zero. For "林远很快放心地" and from = 6 the offsets are 6, 9, 12 and so on, and "放心地" is found at 12.
  std::vector<std::size_t> ends = {from};
  std::size_t offset = from;
  for (int step = 0; step < max_gap && offset < text.size(); ++step) {
    // Tested before decoding: the offset of the line feed stays a candidate, but nothing beyond it
    // is added, which keeps a match within one line.
    if (text[offset] == '\n') break;
    text::decode_next(text, offset);
    ends.push_back(offset);
  }
  return ends;
}

// The end of a phrase of `phrases` that starts at `at`, for each that does.
std::vector<std::size_t> phrase_ends(std::string_view text, std::size_t at,
                                     std::initializer_list<std::string_view> phrases) {
  std::vector<std::size_t> ends;
  for (auto phrase : phrases) {
    // `at` may equal the text size, where substr gives an empty view and no phrase matches; a
    // larger value would make substr throw.
    if (text.substr(at).starts_with(phrase)) ends.push_back(at + phrase.size());
  }
  return ends;
}

// Byte offsets just past each occurrence of `name` (literal text) that begins
// on a code point boundary.
std::vector<std::size_t> name_ends(std::string_view text, const std::string& name) {
  std::vector<std::size_t> ends;
  std::size_t offset = 0;
  while (offset <= text.size()) {
    // The scan moves on by one code point even after a hit, so overlapping occurrences are found
    // too. An empty name matches at each boundary, the end of the text included.
    if (text.substr(offset).starts_with(name)) ends.push_back(offset + name.size());
    // Leaves before decoding past the end; the loop condition lets this last offset through so
    // that it is still tested.
    if (offset == text.size()) break;
    text::decode_next(text, offset);
  }
  return ends;
}

// The name, then up to `gap` characters (no line feed), then one of `phrases`.
bool name_then(std::string_view action, const std::string& name, int gap,
               std::initializer_list<std::string_view> phrases) {
  for (std::size_t after_name : name_ends(action, name)) {
    for (std::size_t at : gap_ends(action, after_name, gap)) {
      if (!phrase_ends(action, at, phrases).empty()) return true;
    }
  }
  return false;
}

// The name, up to 4 characters, a word of trust, up to 6 characters, a word
// for other people.
bool name_trusts_others(std::string_view action, const std::string& name) {
  // Tries each combination of name, gap and trust word until one is completed by a word for
  // others. In "林远选择相信陌生人" the name ends at 6, "相信" runs from 12 to 18, and "陌生" follows with a
  // gap of zero.
  for (std::size_t after_name : name_ends(action, name)) {
    for (std::size_t at : gap_ends(action, after_name, 4)) {
      for (std::size_t after_trust : phrase_ends(action, at, {"相信", "信任", "放心"})) {
        for (std::size_t other : gap_ends(action, after_trust, 6)) {
          if (!phrase_ends(action, other, {"陌生", "别人", "他人"}).empty()) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

Json BehaviorCheck::to_dict() const {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json warning_list = Json::array();
  for (const auto& warning : warnings) warning_list.push_back(warning);
  Json suggestion_list = Json::array();
  for (const auto& suggestion : suggestions) suggestion_list.push_back(suggestion);
  return {{"valid", valid}, {"warnings", warning_list}, {"suggestions", suggestion_list}};
}

CharacterMask CharacterMask::from_character_dict(const Json& data, int chapter_number) {
  CharacterMask mask;
  mask.character_id = json_fields::field_text(data, "character_id");
  mask.name = json_fields::field_text(data, "name");
  mask.core_belief = json_fields::field_text(data, "core_belief");
  mask.moral_taboos = json_fields::field_texts(data, "moral_taboos");
  // The contains test must come first, because operator[] on a const JSON object requires the key
  // to exist. Data that is no object gets an empty voice, so the defaults below apply.
  const Json voice =
      data.is_object() && data.contains("voice_profile") ? data["voice_profile"] : Json::object();
  // The fallbacks "default" and "mixed" are the values that to_t0_fact_lock leaves out, so an
  // unset voice adds no text to the prompt.
  mask.voice_style = json_fields::field_text(voice, "style", "default");
  mask.sentence_pattern = json_fields::field_text(voice, "sentence_pattern", "mixed");
  mask.metaphors = json_fields::field_texts(voice, "metaphors");
  if (data.is_object()) {
    if (auto wounds = data.find("active_wounds"); wounds != data.end() && wounds->is_array()) {
      for (const auto& wound : *wounds) {
        if (wound.is_object()) {
          mask.active_wounds.push_back({json_fields::field_text(wound, "description"),
                                        json_fields::field_text(wound, "trigger"),
                                        json_fields::field_text(wound, "effect")});
        } else if (wound.is_string()) {
          // A wound given as text has no trigger, so validate_behavior skips it, while the fact
          // lock still lists its description.
          mask.active_wounds.push_back({wound.get<std::string>(), "", ""});
        }
      }
    }
  }
  mask.chapter_number = chapter_number;
  return mask;
}

// The heading and the belief line are always written, the belief even when empty; the other lines
// appear only when they have content. A voice with style "冷峻" and four metaphors gives one line
// with the style and the first three metaphors, joined by "；".
std::string CharacterMask::to_t0_fact_lock() const {
  std::vector<std::string> lines = {
      "[角色状态锁定 - " + name + "（第" + std::to_string(chapter_number) + "章当前阶段）]",
      "当前核心信念：" + core_belief,
  };
  std::vector<std::string> voice;
  if (voice_style != "default") voice.push_back("风格：" + voice_style);
  if (sentence_pattern != "mixed") voice.push_back("句式：" + sentence_pattern);
  if (!metaphors.empty()) {
    // The minimum keeps the end iterator inside the list when there are fewer than three
    // metaphors.
    std::vector<std::string> first(metaphors.begin(),
                                   metaphors.begin() + std::min<std::size_t>(3, metaphors.size()));
    voice.push_back("隐喻：" + text::join(first, "、"));
  }
  if (!voice.empty()) lines.push_back("当前语言指纹：" + text::join(voice, "；"));
  for (const auto& wound : active_wounds) {
    if (wound.description.empty()) continue;
    lines.push_back("身上带着的旧伤：" + wound.description + "（触发：" + wound.trigger + " → " +
                    wound.effect + "）");
  }
  if (!moral_taboos.empty()) lines.push_back("绝对禁忌：" + text::join(moral_taboos, "、"));
  return text::join(lines, "\n");
}

// Runs each rule without stopping at the first hit, so one action can collect several warnings.
// The two result lists can't be paired by index, since the length warnings add no suggestion.
BehaviorCheck CharacterMask::validate_behavior(const std::string& action,
                                               const std::string& context) const {
  BehaviorCheck check;
  for (const auto& taboo : moral_taboos) {
    if (!contains(action, taboo)) continue;
    check.warnings.push_back("行为触碰绝对禁忌：" + taboo);
    check.suggestions.push_back("需要为触碰禁忌提供充分动机和代价");
  }
  for (const auto& wound : active_wounds) {
    // Wounds are looked up in the context, not in the action. An empty trigger has to be skipped,
    // because an empty text is found in any string and the wound would fire every time.
    if (wound.trigger.empty() || !contains(context, wound.trigger)) continue;
    check.warnings.push_back("触发旧伤反应：" + wound.description);
    check.suggestions.push_back("应描写条件反射：" + wound.effect);
  }
  // Counted in code points: a common Chinese character takes three bytes in UTF-8, so a byte count
  // would pass 200 at 67 characters. Both limits are exclusive, so exactly 200 or exactly 20
  // characters gives no warning.
  const std::size_t length = text::code_point_length(action);
  if (voice_style == "惜字如金" && length > kTerseLimit) {
    check.warnings.push_back("角色语言风格为惜字如金，但行为描述过长");
  } else if (voice_style == "话多" && length < kChattyLimit) {
    check.warnings.push_back("角色语言风格为话多，但行为描述过短");
  }
  if (!core_belief.empty()) {
    // Needs both a wary belief and an action that shows the named character trusting. Trust is
    // either one of the fixed phrases within 8 characters of the name or the looser pattern of
    // name_trusts_others.
    if (contains_any(core_belief, {"不信任", "警惕", "谨慎", "轻信", "防备", "不信", "软肋", "致命",
                                   "危险", "不可信"}) &&
        (name_then(action, name, 8,
                   {"毫不犹豫地相信", "完全信任", "放心地", "毫无戒备", "毫无防备", "轻信"}) ||
         name_trusts_others(action, name))) {
      check.warnings.push_back("行为与核心信念冲突：" + core_belief + "，但出现了轻易信任的描写");
      check.suggestions.push_back("添加内心挣扎或表面配合暗中设防的描写");
    }
    // Independent of the trust rule, so both can warn. With belief "力量至上" and name "阿岩", the
    // action "阿岩跪地求饶" matches "求饶" after a gap of two characters.
    if (contains_any(core_belief, {"力量", "强者为尊", "弱肉强食"}) &&
        name_then(action, name, 8, {"退缩", "害怕", "求饶", "示弱", "妥协"})) {
      check.warnings.push_back("行为与核心信念冲突：" + core_belief + "，但出现了软弱行为");
      check.suggestions.push_back("如确有软弱，需要提供充分的外部压力描写");
    }
  }
  // Derived last, once all rules have added their warnings; suggestions play no part in it.
  check.valid = check.warnings.empty();
  return check;
}

}  // namespace vellumor::engine
