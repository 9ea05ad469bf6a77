/*
 * Ordered rules turn a free-text description into short phrases, and for the belief, motivation,
 * lack and wound it is the order of the rules, not the position in the text, that decides which
 * phrase wins. These functions share one pattern set, built on first use: first_match and first_of
 * give a single plain match, fewest_to_end handles the rules that run from a trigger to an end
 * word, and extract_taboo collects several matches. The voice tag and the role skip the regexes
 * and look for literal words. No call leaves state behind except the compiled patterns, so the
 * functions can be called in any order.
 */
#include "application/character/psyche/psyche_patterns.h"

#include <optional>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace vellumor::application::psyche {

namespace {

// The clause character class; the trigger words and patterns are our own
// constants, never author text.
#define PSYCHE_CLAUSE "[^，。！？；\\n\\r]"

// Adjacent string literals are joined with PSYCHE_CLAUSE at compile time, so a change to that
// class moves the end of the rules built on it.
struct PsychePatterns {
  text::Regex belief_trust{"(?:坚信|深信|信奉|笃信|相信|认为|坚守|秉持)" PSYCHE_CLAUSE "+"};
  text::Regex belief_never{"(?:绝不|从不|誓死|宁死)" PSYCHE_CLAUSE "+"};
  // Trigger and end word are separate patterns because fewest_to_end pairs them. The end class
  // matches one character, so 只有变强才能活 yields 只有变强才.
  text::Regex belief_only_trigger{"唯一|只有|只要"};
  text::Regex belief_only_end{"[才就能会]"};
  text::Regex belief_line{"(?:底线|原则|信条|准则)(?:是|：|:)" PSYCHE_CLAUSE "+"};

  text::Regex motive_aim{"(?:为了|为的是|试图|想要|渴望|必须|立志|誓要)" PSYCHE_CLAUSE "{2,40}"};
  // Needs at least three characters after 为, one for the first run and two for the second: 以剑为命
  // fails, 以守护家人为毕生目标 matches.
  text::Regex motive_take_as{"以" PSYCHE_CLAUSE "{1,20}为" PSYCHE_CLAUSE "{1,20}" PSYCHE_CLAUSE
                             "{2,40}"};
  text::Regex motive_act{"(?:专杀|追查|守护|寻找|夺回|阻止|打破|复仇|证明)" PSYCHE_CLAUSE "{2,40}"};

  text::Regex lack_backfire{"(?:却被|反被)" PSYCHE_CLAUSE "{2,40}(?:反噬|困住|吞噬|束缚|拖入)"};
  text::Regex lack_burden{"(?:身负|背负|困于|受制于)" PSYCHE_CLAUSE "{2,40}"};
  text::Regex lack_fear{"(?:害怕|恐惧|无法|不敢|拒绝)" PSYCHE_CLAUSE "{2,40}"};

  text::Regex taboo_never{"绝不" PSYCHE_CLAUSE "+"};
  text::Regex taboo_line{"(?:禁忌|底线|禁区|逆鳞)(?:是|：|:)" PSYCHE_CLAUSE "+"};
  text::Regex taboo_any{"(?:绝不会|绝不|从不)" PSYCHE_CLAUSE "+"};

  text::Regex wound_past_trigger{"曾被|曾经|过去|当年"};
  text::Regex wound_past_end{"背叛|伤害|抛弃|欺骗|打击"};
  text::Regex wound_loss{"(?:失去|丧|死)" PSYCHE_CLAUSE "{2,15}"};
  text::Regex wound_scar{"(?:创伤|阴影|梦魇|心结|伤疤)(?:是|：|:)" PSYCHE_CLAUSE "+"};
  text::Regex wound_fear{"(?:害怕|恐惧|畏惧)" PSYCHE_CLAUSE "+"};

  // Must stay the exact complement of PSYCHE_CLAUSE, since fewest_to_end takes its clause limits
  // from here while the other rules take them from the class.
  text::Regex clause_end{"[，。！？；\\n\\r]"};
};

#undef PSYCHE_CLAUSE

// Compiled on the first call. A function-local static is initialised once even when several
// threads arrive together.
const PsychePatterns& patterns() {
  static const PsychePatterns kPatterns;
  return kPatterns;
}

std::string first_match(const text::Regex& pattern, std::string_view subject) {
  const auto match = pattern.search(subject);
  return match ? text::strip(subject.substr(match->begin, match->end - match->begin))
               : std::string();
}

// Stops at the first rule in list order that matches anywhere, so with the belief rules 绝不后退，坚信光明
// gives 坚信光明 although 绝不 comes earlier. The rules passed in begin with a fixed word, so a match is
// never blank and empty text reliably means no match.
std::string first_of(std::string_view subject, std::initializer_list<const text::Regex*> rules) {
  for (const text::Regex* rule : rules) {
    if (auto found = first_match(*rule, subject); !found.empty()) return found;
  }
  return "";
}

// The leftmost "trigger, at least one clause character, then the nearest end
// word" within one clause. When a trigger's clause holds no end word after
// it, no later trigger of that clause can have one either, so the search
// moves to the next clause: every byte is looked at a bounded number of times.
std::string fewest_to_end(std::string_view subject, const text::Regex& trigger,
                          const text::Regex& end_word) {
  std::size_t from = 0;
  while (from < subject.size()) {
    const auto found = trigger.search(subject, from);
    if (!found) return "";
    const auto boundary = patterns().clause_end.search(subject, found->end);
    const std::size_t clause_end = boundary ? boundary->begin : subject.size();
    std::size_t after_one = found->end;
    // One whole character must lie between trigger and end word, and decode_next moves after_one
    // past it: in 只有才能 the 才 is skipped and 能 ends the match. A trigger that closes its clause has
    // no such character and is passed over.
    if (after_one < clause_end) {
      text::decode_next(subject, after_one);
      // Cut only at the back, so offsets found in rest are still offsets in subject.
      const std::string_view rest = subject.substr(0, clause_end);
      if (const auto end = end_word.search(rest, after_one)) {
        return text::strip(subject.substr(found->begin, end->end - found->begin));
      }
    }
    // Resuming behind the clause mark guarantees progress; without a mark this was the last clause
    // and the loop ends.
    from = boundary ? boundary->end : subject.size();
  }
  return "";
}

bool contains(std::string_view text, std::string_view word) {
  return text::find_text(text, word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (contains(text, word)) return true;
  }
  return false;
}

}  // namespace

std::string extract_core_belief(std::string_view description) {
  const auto& all = patterns();
  if (auto found = first_of(description, {&all.belief_trust, &all.belief_never}); !found.empty())
    return found;
  if (auto found = fewest_to_end(description, all.belief_only_trigger, all.belief_only_end);
      !found.empty())
    return found;
  return first_match(all.belief_line, description);
}

std::string extract_core_motivation(std::string_view description) {
  const auto& all = patterns();
  return first_of(description, {&all.motive_aim, &all.motive_take_as, &all.motive_act});
}

std::string extract_inner_lack(std::string_view description) {
  const auto& all = patterns();
  const std::string found =
      first_of(description, {&all.lack_backfire, &all.lack_burden, &all.lack_fear});
  return found.empty() ? found : "需要面对并修正：" + found;
}

std::string extract_taboo(std::string_view description) {
  const auto& all = patterns();
  std::vector<std::string> taboos;
  for (const text::Regex* rule : {&all.taboo_never, &all.taboo_line, &all.taboo_any}) {
    for (const auto& span : rule->find_spans(description)) {
      // The break leaves the inner loop only, but later rules then stop at their first span, so
      // earlier rules have first claim on the three places. 绝不杀人 matches both taboo_never and
      // taboo_any and yields 绝不杀人、绝不杀人.
      if (taboos.size() == 3) break;
      std::string taboo = text::strip(description.substr(span.begin, span.end - span.begin));
      if (!taboo.empty()) taboos.push_back(std::move(taboo));
    }
  }
  std::string joined;
  for (const auto& taboo : taboos) joined += (joined.empty() ? "" : "、") + taboo;
  return joined;
}

std::string derive_voice_tag(std::string_view description, std::string_view verbal_tic) {
  if (!verbal_tic.empty()) return "口头禅：" + std::string(verbal_tic);
  if (description.empty()) return "";
  struct Temperament {
    std::initializer_list<std::string_view> words;
    const char* tag;
  };
  static const Temperament kTemperaments[] = {
      {{"冷", "冰", "阴", "漠", "淡"}, "冷峻"},
      {{"热", "笑", "开朗", "豪爽", "爽朗"}, "豪爽"},
      {{"沉", "稳", "静", "深思", "寡言"}, "沉稳"},
      {{"傲", "狂", "张狂", "不屑", "高高在上"}, "傲慢"},
      {{"谨", "小心", "谨慎", "防备", "警惕"}, "谨慎"},
  };
  std::vector<std::string> tags;
  for (const auto& temperament : kTemperaments) {
    // Row order is priority, because the first row with a hit ends the search: 冷笑 holds words of
    // the first two rows and gives 冷峻.
    if (contains_any(description, temperament.words)) {
      tags.emplace_back(temperament.tag);
      break;
    }
  }
  // Judged independently of the temperament: 沉默寡言 hits 沉 above and this list too, giving 沉稳、惜字如金.
  if (contains_any(description, {"短句", "惜字如金", "沉默寡言", "不苟言笑"})) {
    tags.emplace_back("惜字如金");
  } else if (contains_any(description, {"话多", "唠叨", "滔滔不绝", "啰嗦"})) {
    tags.emplace_back("话多");
  }
  std::string joined;
  for (const auto& tag : tags) joined += (joined.empty() ? "" : "、") + tag;
  return joined;
}

std::string extract_wound(std::string_view description, std::string_view mental_state) {
  if (description.empty()) return "";
  const auto& all = patterns();
  if (auto found = fewest_to_end(description, all.wound_past_trigger, all.wound_past_end);
      !found.empty())
    return found;
  if (auto found = first_of(description, {&all.wound_loss, &all.wound_scar, &all.wound_fear});
      !found.empty()) {
    return found;
  }
  // The mental state is a fallback for a description without wound wording. It is not reached for
  // an empty description, which has already returned.
  if (!mental_state.empty() && mental_state != "NORMAL" && mental_state != "正常") {
    return "当前心理状态异常：" + std::string(mental_state);
  }
  return "";
}

std::string role_from_description(std::string_view description) {
  static constexpr std::string_view kRoleWords[] = {
      "主角", "主人公", "反派", "boss", "配角", "师父", "师傅", "师妹", "师兄", "师弟",
      "师姐", "长辈",   "首领", "掌门", "长老", "圣子", "郡主", "公子", "小姐"};
  // npos is the largest size_t, so any word found beats it and a word that is absent never does;
  // best stays empty when none occurs.
  std::size_t best_at = std::string_view::npos;
  std::string_view best;
  for (auto word : kRoleWords) {
    const std::size_t at = text::find_text(description, word);
    // Strictly earlier only: at one position the word earlier in the list wins.
    if (at < best_at) {
      best_at = at;
      best = word;
    }
  }
  return std::string(best);
}

}  // namespace vellumor::application::psyche
