/*
 * Builds the fixed style-rule text for prose prompts and turns bible characters into JSON state
 * maps. Ability tags come from a small matcher: extract_ability_tags scans the text with six
 * patterns, match_tag finds a body in front of a suffix such as 系 or 异能, and normalise_tag reduces
 * that body to a tag. extract_character_state gathers a character's filled fields and adds those
 * tags; extract_bible_entity_states runs it per character and keys the results by id. Matching
 * works on UTF-32, so its lengths count characters, not bytes.
 */
#include "application/workflows/prose_discipline.h"

#include <algorithm>
#include <array>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::workflows {

namespace discipline_detail {

using Json = nlohmann::ordered_json;

// Label and rule pairs, printed in this order. Adjacent literals join without a separator, so a
// rule split over several source lines is still one text. The array size must follow the list: a
// larger size would add entries with an empty label and rule.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kRules = {{
    {"纠正式对照（全章禁止）",
     "不要在一句或相邻两句里先否定一样再肯定另一样来说教，包括“不是…而是…”“从来不是…”“要的不是…是…”"
     "“并非…乃…”"
     "及其变体；需要转折时，拆成两句短叙述，或直接写动作和它的结果。"},
    {"破折号",
     "全章最多 3 "
     "句用“——”拖出补充、叠加比喻或重复强调；绝不写成“事实——身体比喻——再强调一遍”的链条。"},
    {"信息",
     "大约每 300～500 "
     "字至少交出一个读者能复述的新事实（立场、线索、原因、决定或关系变化）；不要换个比喻把同一件事"
     "再描一遍。"},
    {"情节密度（段落级）",
     "以空行分段，每段至少含一样：带轻微后果的具体动作、有信息量的对白、落地的发现、误会或决定、看"
     "得见的位移或一次关系试探；"
     "不许连续两段只有景物、气味或光线而没有人物的动作、对白或选择。"},
    {"视角",
     "视角人物的感受少而准；同一种情绪最多用两个不同的比喻；交代背景靠对白、动作或一句平实的话，不"
     "靠大段内心排比。"},
    {"扩写",
     "需要加长时，加有信息量的对话回合、看得见的动作链和带后果的选择；不要复制粘贴式地堆泛泛的震惊"
     "，不要反复写“电流/暖流/针刺”式的体感。"},
    {"体感比喻（高频灌水禁区）",
     "同一段里“像电流”“像烈火”“像针刺”“暖流涌过”“寒意蔓延”这类身体比喻最多一次；同一人物的同一情绪"
     "每段最多两句感受，"
     "其余换成具体举止（手在抖、嘴角一抽、脚步一顿）。"},
    {"重复震撼/感叹（禁止叠栈）",
     "“不敢置信”“难以置信”“心跳骤停”“脑袋一片空白”这类高警报词每章各用一次为限；写一个有名有姓的旁"
     "观者震惊就够了；"
     "“众人皆惊”“所有人都”“全场哗然”这类无名群像句连续不超过 2 次。"},
    {"开场/过渡八股（禁止模板起笔）",
     "段落不要以“就在此时”“与此同时”“话音刚落”“就在这时”或单独成句的“然而”起笔过渡；"
     "“这一刻，他明白了……”“那一瞬间……”作为情绪高潮的唯一手段，每章最多一次。"},
    {"内心独白膨胀（禁止连续排比）",
     "内心独白（含括号里的念头）超过 3 行时，至少插入 1 个外部动作或 1 "
     "句对白打断；不写“他想，……他想，……他又想……”三层以上的叠加。"},
}};

// Words that can introduce an ability. No two share a first character, so at most one matches at a
// given position. normalise_tag cuts after the same words, so an addition here changes both steps.
constexpr std::array<std::string_view, 13> kTriggers = {"擅长", "掌握", "使用", "拥有", "具备",
                                                        "觉醒", "修炼", "精通", "主修", "偏向",
                                                        "属于", "是",   "为"};

// Anything else, such as a space or a line break, ends a body, which keeps a match inside one
// unbroken run of characters.
bool is_body_char(char32_t c) {
  return text::is_cjk_ideograph(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
         (c >= U'0' && c <= U'9');
}

// One phrase shape: a trigger word if with_trigger is set, a body of 1 to max_body characters,
// then one of the suffixes.
struct TagPattern {
  bool with_trigger;
  std::size_t max_body;
  std::vector<std::u32string> suffixes;
};

// compare throws when `at` is past the end, so callers must keep it at or below s.size(). Equal is
// allowed and just fails to match a non-empty word.
bool u32_starts_at(const std::u32string& s, std::size_t at, const std::u32string& word) {
  return s.compare(at, word.size(), word) == 0;
}

// The body matched at `pos` by `pattern` and the end of the match.
std::optional<std::pair<std::u32string, std::size_t>> match_tag(const std::u32string& s,
                                                                std::size_t pos,
                                                                const TagPattern& pattern) {
  // Holds at most one start: after the trigger found at `pos`, or `pos` itself. It stays empty
  // when a trigger is required and none is there, which leads straight to nullopt.
  std::vector<std::size_t> body_starts;
  if (pattern.with_trigger) {
    for (std::string_view trigger : kTriggers) {
      const std::u32string word = text::to_u32(trigger);
      if (u32_starts_at(s, pos, word)) body_starts.push_back(pos + word.size());
    }
  } else {
    body_starts.push_back(pos);
  }
  for (std::size_t start : body_starts) {
    std::size_t run = 0;
    while (run < pattern.max_body && start + run < s.size() && is_body_char(s[start + run])) ++run;
    // Tries the longest body first and shortens it until a suffix follows. For 火系魔法 with suffix 系
    // the run is 4; lengths 4, 3 and 2 fail, and length 1 gives the body 火. A run of 0 skips the
    // loop, so the unsigned length never wraps.
    for (std::size_t length = run; length >= 1; --length) {
      for (const std::u32string& suffix : pattern.suffixes) {
        if (u32_starts_at(s, start + length, suffix)) {
          return std::make_pair(s.substr(start, length), start + length + suffix.size());
        }
      }
    }
  }
  return std::nullopt;
}

std::string normalise_tag(const std::u32string& raw) {
  std::u32string body;
  for (char32_t c : raw) {
    if (!text::is_space(c)) body.push_back(c);
  }
  // A pattern without a trigger takes in the words before the ability. Cutting after the trigger
  // that ends furthest right turns 他擅长火 into 火, which becomes 火系 below.
  std::size_t cut = 0;
  for (std::string_view trigger : kTriggers) {
    const std::u32string word = text::to_u32(trigger);
    const std::size_t at = body.rfind(word);
    if (at != std::u32string::npos) cut = std::max(cut, at + word.size());
  }
  body = body.substr(cut);
  // Nothing is left when the body ends in a trigger: 拥有异能 gives the body 拥有. The caller drops the
  // empty tag.
  if (body.empty()) return "";
  if (body.back() == U'系') return text::to_utf8(body);
  // Only the patterns with a 12-character limit can exceed 8 here. Such long bodies keep their
  // wording without 系, so they can't be chosen as magic_type later.
  if (body.size() <= 8) return text::to_utf8(body) + "系";
  return text::to_utf8(body);
}

// false and 0 count as values, so a numeric attribute of 0 stays in the state.
bool is_empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
         ((value.is_array() || value.is_object()) && value.empty());
}

std::string text_field(const Json& character, const char* key) {
  const auto found = character.find(key);
  return found != character.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace discipline_detail

std::string build_prose_discipline_block(bool beat_mode, std::optional<int> beat_target_words) {
  // Spells out the text of kProseDisciplineMarker instead of using the constant. Change both
  // together, or the block no longer contains the marker.
  std::string block = "━━━ 行文戒律（反八股 / 控水分）━━━\n";
  for (const auto& [label, rule] : discipline_detail::kRules) {
    block += "\n**" + std::string(label) + "**：" + std::string(rule);
  }
  if (beat_mode && beat_target_words && *beat_target_words <= 900) {
    block +=
        "\n\n**节拍**"
        "：本节拍篇幅偏紧，先写完大纲规定的动作与关键对白，纠正式对照与内心铺陈一律从简。";
  }
  return block;
}

std::vector<std::string> extract_ability_tags(std::string_view raw_text) {
  using discipline_detail::TagPattern;
  const std::u32string s = text::to_u32(raw_text);
  const std::vector<std::u32string> kXi{U"系"};
  const std::vector<std::u32string> kMagic{U"属性", U"魔法"};
  const std::vector<std::u32string> kAbility{U"异能", U"能力"};
  // The order decides which tags come first, and so which survive the limit of 8. Suffix 系 goes
  // before 属性 and 魔法, then 异能 and 能力; within each pair the form with a trigger runs first.
  const std::array<TagPattern, 6> patterns = {{{true, 8, kXi},
                                               {false, 8, kXi},
                                               {true, 8, kMagic},
                                               {false, 8, kMagic},
                                               {true, 12, kAbility},
                                               {false, 12, kAbility}}};
  std::vector<std::string> tags;
  // Each pattern rescans the whole text, so one phrase can match several times. 他擅长火系魔法 yields 火系
  // from the first four patterns, and the duplicate check keeps one.
  for (const TagPattern& pattern : patterns) {
    for (std::size_t pos = 0; pos < s.size();) {
      const auto match = discipline_detail::match_tag(s, pos, pattern);
      if (!match) {
        ++pos;
        continue;
      }
      const std::string tag = discipline_detail::normalise_tag(match->first);
      if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end())
        tags.push_back(tag);
      // Resumes behind the suffix, so matches of one pattern don't overlap. A match has a body of
      // at least one character, so the scan moves forward.
      pos = match->second;
    }
  }
  if (tags.size() > 8) tags.resize(8);
  return tags;
}

nlohmann::ordered_json extract_character_state(const nlohmann::ordered_json& character) {
  using discipline_detail::is_empty_value;
  using discipline_detail::text_field;
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  if (!character.is_object()) return state;
  if (const auto attributes = character.find("attributes");
      attributes != character.end() && attributes->is_object()) {
    // Attributes land at the top level of the state, before the named fields. A named field
    // written later replaces an attribute with the same key.
    for (const auto& [key, value] : attributes->items()) {
      if (!is_empty_value(value)) state[key] = value;
    }
  }
  const std::string mental = text::strip(text_field(character, "mental_state"));
  // NORMAL in any letter case means nothing to report and is left out; other states keep their own
  // spelling, trimmed.
  if (!mental.empty() && text::to_upper(mental) != "NORMAL") state["mental_state"] = mental;
  for (const char* key : {"mental_state_reason", "verbal_tic", "idle_behavior", "core_belief"}) {
    const std::string value = text_field(character, key);
    if (!value.empty()) state[key] = value;
  }
  if (const auto taboos = character.find("moral_taboos");
      taboos != character.end() && taboos->is_array()) {
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    // Entries that aren't strings become empty text and are dropped, while wounds below may be of
    // any JSON type as long as they aren't empty.
    for (const auto& taboo : *taboos) {
      const std::string value =
          taboo.is_string() ? text::strip(taboo.get<std::string>()) : std::string();
      if (!value.empty()) kept.push_back(value);
    }
    if (!kept.empty()) state["moral_taboos"] = kept;
  }
  if (const auto wounds = character.find("active_wounds");
      wounds != character.end() && wounds->is_array()) {
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& wound : *wounds) {
      if (!is_empty_value(wound)) kept.push_back(wound);
    }
    if (!kept.empty()) state["active_wounds"] = kept;
  }
  if (const auto voice = character.find("voice_profile");
      voice != character.end() && voice->is_object()) {
    nlohmann::ordered_json kept = nlohmann::ordered_json::object();
    for (const auto& [key, value] : voice->items()) {
      if (!is_empty_value(value)) kept[key] = value;
    }
    if (!kept.empty()) state["voice_profile"] = kept;
  }
  std::vector<std::string> public_parts;
  for (const char* key : {"description", "public_profile", "core_belief"}) {
    const std::string value = text_field(character, key);
    if (!value.empty()) public_parts.push_back(value);
  }
  // The line break between the parts can't be part of a body, so no tag is pieced together from
  // two fields.
  const std::vector<std::string> tags = extract_ability_tags(text::join(public_parts, "\n"));
  if (!tags.empty()) {
    state["ability_tags"] = tags;
    // A magic_type from the attributes takes precedence. Otherwise the first tag ending in 系 is
    // used, and there is none if all tags lack that ending.
    if (!state.contains("magic_type")) {
      for (const std::string& tag : tags) {
        if (text::ends_with(tag, "系")) {
          state["magic_type"] = tag;
          break;
        }
      }
    }
  }
  return state;
}

nlohmann::ordered_json extract_bible_entity_states(const nlohmann::ordered_json& bible) {
  nlohmann::ordered_json states = nlohmann::ordered_json::object();
  // bible is const, where operator[] needs an existing key, so the contains test has to come
  // first.
  if (!bible.is_object() || !bible.contains("characters") || !bible["characters"].is_array())
    return states;
  for (const auto& character : bible["characters"]) {
    if (!character.is_object()) continue;
    std::string id = discipline_detail::text_field(character, "id");
    // An id that isn't a string reads as empty, so a numeric "id" also leads to "character_id".
    if (id.empty()) id = discipline_detail::text_field(character, "character_id");
    if (id.empty()) continue;
    nlohmann::ordered_json state = extract_character_state(character);
    // If two characters share an id, the later one with a non-empty state replaces the earlier.
    if (!state.empty()) states[id] = std::move(state);
  }
  return states;
}

}  // namespace vellumor::application::workflows
