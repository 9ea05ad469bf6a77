/*
 * Renders one character's record as the text of a state lock: a heading, the lines of known state,
 * then four numbered rules. Missing body state or mood is replaced by a neutral word, whereas an
 * absent sub-record drops its lines. The text is built from the record alone and changes nothing.
 */
#include "application/chapter_craft/rules/character_state_vector.h"

#include <algorithm>

#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

// Caps a list to keep the prompt short: five phrases give the first three, two give both, and the
// minimum keeps the end iterator in range.
std::vector<std::string> lock_first_three(const std::vector<std::string>& items) {
  return std::vector<std::string>(items.begin(),
                                  items.begin() + std::min<std::size_t>(items.size(), 3));
}

}  // namespace

std::string CharacterStateVector::to_lock_text() const {
  std::vector<std::string> lines;
  lines.push_back("━━━ 角色状态锁：" + character_name + " ━━━");
  lines.push_back("- 身体：" + (physical_state.empty() ? std::string("正常") : physical_state));
  lines.push_back("- 情绪底色：" +
                  (emotional_baseline.empty() ? std::string("平稳") : emotional_baseline));
  if (nervous_habit) {
    lines.push_back("- 紧张习惯：" + nervous_habit->primary);
    if (!nervous_habit->secondary.empty()) lines.push_back("  次习惯：" + nervous_habit->secondary);
  }
  if (voice_print) {
    // The free description wins; without one the style word is shown, which is "colloquial" for a
    // record at its defaults.
    lines.push_back("- 声线指纹：" + (voice_print->description.empty()
                                          ? voice_print->vocabulary_style
                                          : voice_print->description));
    if (!voice_print->common_expressions.empty()) {
      lines.push_back("  口头禅：" +
                      text::join(lock_first_three(voice_print->common_expressions), "、"));
    }
  }
  if (reaction_pattern) {
    lines.push_back("- 反应模式：" + (reaction_pattern->description.empty()
                                          ? reaction_pattern->fight_response
                                          : reaction_pattern->description));
  }
  if (info_boundary && !info_boundary->unknown_facts.empty()) {
    lines.push_back("- 未知信息：" +
                    text::join(lock_first_three(info_boundary->unknown_facts), "; "));
  }
  lines.push_back("");
  lines.push_back("锁定规则：");
  lines.push_back("1. 声线指纹不可偏离");
  // A habit record can exist with an empty primary habit, as in a newly created vector, so both
  // are tested before the rule names it.
  const bool has_habit = nervous_habit && !nervous_habit->primary.empty();
  lines.push_back("2. 紧张习惯必须一致——遇到压力时" + character_name + "会" +
                  (has_habit ? nervous_habit->primary : std::string("有特定反应")));
  lines.push_back("3. 信息边界不可突破——" + character_name + "不知道的事不能写他知道");
  lines.push_back("4. 身体状态有惯性——不会突然恢复或恶化");
  return text::join(lines, "\n");
}

}  // namespace vellumor::application::chapter_craft::rules
