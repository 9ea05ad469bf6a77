/*
 * Scores a chapter against its characters' masks by keyword and distance rules, without a language
 * model. For each mask, check tests belief and dialogue if the name occurs in the text, then tests
 * the wounds whether or not it does. Dialogue is cut out of the text once and tied to the nearest
 * preceding name, and wound triggers are split into words that may match through synonyms. Each
 * finding carries a severity, and the sum of severities lowers the score from 1.0.
 */
#include "engine/runtime/guardrails/character_consistency_guardrail.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "engine/runtime/guardrails/guardrail_text.h"

namespace vellumor::engine::guardrails {
namespace {

// Looked up as substrings of the core belief; one hit marks the character as distrustful and turns
// on the trust check.
const Alternatives kDistrustKeywords = {"不信任", "警惕", "谨慎", "轻信", "防备",
                                        "不信",   "软肋", "致命", "危险", "不可信"};
const Alternatives kPowerKeywords = {"力量", "强者为尊", "弱肉强食"};
// Looked up in the whole chapter text, not near the name or the trigger; a single hit satisfies
// the wound check.
const Alternatives kReactionKeywords = {
    "紧",       "僵",       "颤",       "避",       "缩",       "握紧",     "偏",
    "闪",       "寒",       "冷",       "警",       "戒",       "凝",       "顿",
    "滞",       "停",       "沉",       "绷",       "挡",       "握",       "抖",
    "抽",       "缩回",     "下意识",   "本能",     "条件反射", "僵硬",     "肌肉紧",
    "瞳孔收缩", "呼吸一滞", "浑身一僵", "手指蜷缩", "脊背发凉", "心口一紧", "手心冒汗"};

struct Synonyms {
  std::string_view key;
  Alternatives words;
};

const std::vector<Synonyms>& synonym_table() {
  // The keys here are the same twelve words as in kSegmentKeys. A new key belongs in both, placed
  // there by length, or unspaced triggers will not be segmented on it.
  static const std::vector<Synonyms> kTable = {
      {"靠近", {"靠近", "在", "站", "出现在", "走到", "来到", "悄悄站"}},
      {"有人", {"有人", "人", "一个人", "某人", "别人", "他人"}},
      {"左后方", {"左后方", "左后", "身后左侧", "背后左", "左后方"}},
      {"右后方", {"右后方", "右后", "身后右侧", "背后右"}},
      {"身后", {"身后", "背后", "后方", "后边", "后面"}},
      {"触碰", {"触碰", "摸", "碰", "按", "握", "抓住"}},
      {"出现", {"出现", "现身", "到场", "来了"}},
      {"说", {"说", "道", "喊", "叫", "低语", "喃喃"}},
      {"看到", {"看到", "看见", "目睹", "面前", "眼前", "在场"}},
      {"女性", {"女性", "女人", "女子", "妇人", "姑娘", "女孩"}},
      {"遇险", {"遇险", "被打", "被杀", "被攻击", "被伤害", "受伤", "受欺负", "被打倒"}},
      {"遇害", {"遇害", "被杀", "被害", "身亡", "死亡", "死"}},
  };
  return kTable;
}

// Keys by length, longest first, equal lengths in table order.
constexpr std::array<std::u32string_view, 12> kSegmentKeys = {
    U"左后方", U"右后方", U"靠近", U"有人", U"身后", U"触碰",
    U"出现",   U"看到",   U"女性", U"遇险", U"遇害", U"说"};

const Alternatives* synonyms_of(std::string_view word) {
  for (const auto& entry : synonym_table()) {
    if (entry.key == word) return &entry.words;
  }
  return nullptr;
}

// Splits a trigger first at common particles. If that leaves a single piece of more than two
// characters, it is segmented further by the known keys, so 有人靠近左后方 becomes 有人, 靠近, 左后方.
std::vector<std::string> trigger_words(std::string_view trigger) {
  std::vector<std::string> words;
  for (auto& piece : cut_at(trigger, U"的了吗着过在")) {
    if (!piece.empty()) words.push_back(std::move(piece));
  }
  if (words.size() != 1 || text::code_point_length(words[0]) <= 2) return words;
  // UTF-32 makes the positions and lengths below count characters, so a cut cannot fall inside a
  // UTF-8 sequence.
  std::u32string rest = text::to_u32(words[0]);
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < rest.size()) {
    std::u32string_view remaining(rest.data() + at, rest.size() - at);
    std::size_t taken = 0;
    // The first key that fits wins, which is the longest one because of the array's order.
    for (auto key : kSegmentKeys) {
      if (remaining.substr(0, key.size()) == key) {
        taken = key.size();
        break;
      }
    }
    // Text that starts with no key is taken two characters at a time, or one at the very end;
    // taking at least one guarantees that the loop ends. 被陌生人触碰 gives 被陌, 生人, 触碰.
    if (taken == 0) taken = std::min<std::size_t>(2, remaining.size());
    pieces.push_back(text::to_utf8(remaining.substr(0, taken)));
    at += taken;
  }
  if (pieces.size() > 1) return pieces;
  return words;
}

// Tries the word itself, then its synonyms, then each pair of adjacent characters in it. Through
// the pairs, 左后方 is also found by 左后 or 后方 alone; a one-character word has no pairs.
bool word_found(const std::string& word, std::string_view text) {
  if (contains(text, word)) return true;
  if (const auto* synonyms = synonyms_of(word)) {
    for (auto synonym : *synonyms) {
      if (contains(text, synonym)) return true;
    }
  }
  std::u32string chars = text::to_u32(word);
  if (chars.size() >= 2) {
    for (std::size_t index = 0; index + 2 <= chars.size(); ++index) {
      if (contains(text, text::to_utf8(std::u32string_view(chars).substr(index, 2)))) return true;
    }
  }
  return false;
}

// Tells whether a mask holds anything to judge by. A voice style that is blank or "default" after
// stripping does not count.
bool has_editorial_signal(const CharacterMask& mask) {
  std::string style = text::strip(mask.voice_style);
  return !text::is_blank(mask.core_belief) || !mask.moral_taboos.empty() ||
         (!style.empty() && style != "default") || !mask.active_wounds.empty();
}

// Quoted passages, left to right without overlap: “…” style with one or more
// characters, or ‘…’ style with two or more.
std::vector<std::string> dialogues(std::string_view text) {
  static constexpr std::u32string_view kDoubleOpen = U"“”\"「";
  // The scan for the end stops at opening marks too, so a passage cannot run across another
  // quotation's start.
  static constexpr std::u32string_view kDoubleInner = U"“”\"「」";
  static constexpr std::u32string_view kDoubleClose = U"”“\"」";
  static constexpr std::u32string_view kSingle = U"‘’'";
  std::u32string chars = text::to_u32(text);
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < chars.size()) {
    char32_t open = chars[at];
    bool double_mark = kDoubleOpen.find(open) != std::u32string_view::npos;
    bool single_mark = kSingle.find(open) != std::u32string_view::npos;
    if (double_mark || single_mark) {
      std::u32string_view inner = double_mark ? kDoubleInner : kSingle;
      std::u32string_view close = double_mark ? kDoubleClose : kSingle;
      std::size_t end = at + 1;
      while (end < chars.size() && inner.find(chars[end]) == std::u32string_view::npos) ++end;
      std::size_t length = end - at - 1;
      if (end < chars.size() && close.find(chars[end]) != std::u32string_view::npos &&
          length >= (double_mark ? 1u : 2u)) {
        found.push_back(text::to_utf8(std::u32string_view(chars).substr(at + 1, length)));
        // Skips the closing mark as well; a straight quote both opens and closes, and would
        // otherwise start a false passage. After a failed attempt the scan moves on by one
        // character, so an inner opening mark still gets its turn.
        at = end + 1;
        continue;
      }
    }
    ++at;
  }
  return found;
}

// The mask index that speaks each dialogue, or nullopt.
std::vector<std::pair<std::string, std::optional<std::size_t>>> attribute(std::string_view text,
                                                                          const MaskMap& masks) {
  // The speaker is the character whose name comes last before the dialogue. In 甲看着乙说：“走吧”, 甲 is at
  // byte 0 and 乙 at byte 9, so 乙 speaks. With no name before it, the dialogue has no speaker.
  std::vector<std::pair<std::string, std::optional<std::size_t>>> attributed;
  for (auto& dialogue : dialogues(text)) {
    std::size_t first = text::find_text(text, dialogue);
    std::string_view before = text.substr(0, first == std::string_view::npos ? 0 : first);
    std::optional<std::size_t> speaker;
    std::size_t latest = 0;
    for (std::size_t index = 0; index < masks.size(); ++index) {
      const auto& name = masks[index].second.name;
      // An empty name would match at the very end of `before` and beat the real names.
      if (name.empty()) continue;
      std::size_t at = before.rfind(name);
      if (at == std::string_view::npos) continue;
      // The strict comparison leaves a tie with the mask listed earlier, as when one name is the
      // beginning of another.
      if (!speaker || at > latest) {
        speaker = index;
        latest = at;
      }
    }
    attributed.emplace_back(std::move(dialogue), speaker);
  }
  return attributed;
}

}  // namespace

bool TabooDetector::violates(std::string_view, const CharacterMask&, std::string_view) const {
  return false;
}

// A null detector is replaced by the built-in one, so check can call taboo_detector_ without a
// test.
CharacterConsistencyGuardrail::CharacterConsistencyGuardrail(
    std::shared_ptr<const TabooDetector> taboo_detector)
    : taboo_detector_(taboo_detector ? std::move(taboo_detector)
                                     : std::make_shared<const TabooDetector>()) {}

// Falls back to the raw violation_type when it has no display name.
std::string ConsistencyViolation::type_name() const {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"ooc", "OOC(角色脱离设定)"},
      {"voice_mismatch", "语言指纹不一致"},
      {"wound_trigger_miss", "创伤反应缺失"},
      {"thin_profile", "人设信息不足（专业向）"}};
  auto found = kNames.find(violation_type);
  return found == kNames.end() ? violation_type : found->second;
}

// Needs at least half of the words, rounded up: 1 of 1, 2 of 3, 2 of 4. A trigger made up of
// particles alone leaves no words and does not match.
bool semantic_trigger_match(std::string_view trigger, std::string_view text) {
  auto words = trigger_words(trigger);
  if (words.empty()) return false;
  std::size_t found = static_cast<std::size_t>(std::count_if(
      words.begin(), words.end(), [&](const std::string& word) { return word_found(word, text); }));
  return found >= std::max<std::size_t>(1, (words.size() + 1) / 2);
}

ConsistencyResult CharacterConsistencyGuardrail::check(std::string_view text,
                                                       const MaskMap& character_masks) const {
  ConsistencyResult result;
  auto& out = result.violations;
  // Filled when the first named mask needs it and reused for the rest, since the attribution
  // compares the names of all masks anyway.
  std::optional<std::vector<std::pair<std::string, std::optional<std::size_t>>>> spoken;
  for (std::size_t index = 0; index < character_masks.size(); ++index) {
    const CharacterMask& mask = character_masks[index].second;
    const std::string& name = mask.name;
    bool named = !name.empty() && contains(text, name);
    if (named) {
      // A breach has no finding of its own yet; the built-in detector finds none.
      for (const auto& taboo : mask.moral_taboos)
        static_cast<void>(taboo_detector_->violates(text, mask, taboo));
      const std::string& belief = mask.core_belief;
      if (!belief.empty() && contains_any(belief, kDistrustKeywords)) {
        bool trusting = name_followed_by(
            text, name, 8,
            {"毫不犹豫地相信", "完全信任", "放心地", "毫无戒备", "毫无防备", "轻信"});
        if (!trusting) {
          for (std::size_t at = text::find_text(text, name);
               at != std::string_view::npos && !trusting;
               at = text::find_text(text, name, at + 1)) {
            // Two chained distance checks: a trust verb within 4 characters after the name, then
            // an outsider within 6 characters after the verb. starts_within returns end offsets,
            // so trust_end is where the second search begins. In 甲轻易相信了陌生人, two characters are
            // skipped before 相信 and one before 陌生, so it matches.
            for (std::size_t trust_end :
                 starts_within(text, at + name.size(), 4, {"相信", "信任", "放心"})) {
              if (!starts_within(text, trust_end, 6, {"陌生", "别人", "他人"}).empty()) {
                trusting = true;
                break;
              }
            }
          }
        }
        // Adds one finding per mask however many passages match.
        if (trusting) {
          out.push_back({"ooc", name, 0.7,
                         "角色" + name + "核心信念为'" + belief + "'，但出现了轻易信任的描写",
                         "添加内心挣扎或表面配合暗中设防的描写"});
        }
      }
      if (contains_any(belief, kPowerKeywords) &&
          name_followed_by(text, name, 8, {"退缩", "害怕", "求饶", "示弱", "妥协"})) {
        out.push_back({"ooc", name, 0.6,
                       "角色" + name + "核心信念为'" + belief + "'，但出现了软弱行为",
                       "如确有软弱，需要提供充分的外部压力描写"});
      }

      if (!spoken) spoken = attribute(text, character_masks);
      for (const auto& [dialogue, speaker] : *spoken) {
        // An unattributed dialogue holds no value, which is unequal to each index, so it is
        // skipped here.
        if (speaker != index) continue;
        std::size_t length = text::code_point_length(dialogue);
        // Length is in characters including punctuation: 30 passes and 31 is reported. Each
        // offending dialogue adds its own finding and severity.
        if (mask.voice_style == "惜字如金" && length > 30) {
          out.push_back(
              {"voice_mismatch", name, 0.6,
               "角色" + name + "语言风格为惜字如金，但对话过长(" + std::to_string(length) + "字)",
               "缩短对话到1-2个短句"});
        } else if (mask.voice_style == "话多" && length < 5) {
          out.push_back(
              {"voice_mismatch", name, 0.4,
               "角色" + name + "语言风格为话多，但对话过短(" + std::to_string(length) + "字)",
               "适当扩展对话，加入口头禅或重复强调"});
        }
        // Independent of the length rules, so one dialogue can yield two findings. A lone ？ with
        // no 。 is enough, as 1 > 0.
        if (mask.sentence_pattern == "陈述" &&
            count_occurrences(dialogue, "？") > count_occurrences(dialogue, "。")) {
          out.push_back({"voice_mismatch", name, 0.3,
                         "角色" + name + "句式偏好陈述，但对话中反问句过多",
                         "减少反问句，改用陈述语气"});
        }
      }
    }

    // Outside the `named` block, so a trigger counts even if the character's name is absent from
    // the text.
    for (const auto& wound : mask.active_wounds) {
      if (wound.trigger.empty()) continue;
      bool present = contains(text, wound.trigger) || semantic_trigger_match(wound.trigger, text);
      if (present && !contains_any(text, kReactionKeywords)) {
        out.push_back({"wound_trigger_miss", name, 0.8,
                       "触发条件'" + wound.trigger + "'出现，但角色" + name + "没有条件反射描写",
                       "应描写条件反射：" + wound.effect});
      }
    }
  }

  // One mask with a signal is enough to suppress this finding. The empty check is needed because
  // none_of is true for an empty list, which would report a chapter without characters.
  if (!character_masks.empty() &&
      std::none_of(character_masks.begin(), character_masks.end(),
                   [](const auto& entry) { return has_editorial_signal(entry.second); })) {
    out.push_back(
        {"thin_profile", "(全体登场角色)", 0.62,
         "仅有姓名字段的占位人设，无法进行编辑级行为/台词核验；该项分数按『未审评』折价。",
         "为关键角色补足核心信念、禁忌、语言指纹或创伤触发，或由面具管线写入后再跑护栏。"});
  }
  double severities = 0.0;
  for (const auto& violation : out) severities += violation.severity;
  // Findings of 0.7 and 0.6 sum to 1.3 and give 1 - 0.26 = 0.74. A sum of 5 or more bottoms out at
  // 0.
  result.score = out.empty() ? 1.0 : std::max(0.0, 1.0 - 0.2 * severities);
  return result;
}

}  // namespace vellumor::engine::guardrails
