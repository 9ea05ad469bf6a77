/*
 * Decides from keywords whether a scene needs the battle writing guide, and supplies that guide.
 * Two word lists are each turned into a keyword index, and both detectors run the outline and the
 * beat description through one of them. The injection rule combines the two detectors: battle
 * words suffice alone, while escalation words also need a fitting focus.
 */
#include "application/chapter_craft/theme/battle_trigger.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "application/chapter_craft/theme/keyword_index.h"

namespace vellumor::application::chapter_craft {
namespace {

const std::vector<std::string_view>& battle_words() {
  // The views point at string literals, which live as long as the program. Single characters such
  // as "杀" and "击" already match inside longer entries like "厮杀" and "攻击", so removing only a
  // longer one does not stop its match.
  static const std::vector<std::string_view> kWords = {
      "战斗", "对决", "交锋", "过招", "比武",     "擂台",     "决斗",     "厮杀", "激战",
      "搏斗", "火拼", "对峙", "混战", "乱战",     "攻击",     "防守",     "反击", "突袭",
      "围攻", "强攻", "猛攻", "杀",   "斩",       "刺",       "砍",       "劈",   "轰",
      "打",   "击",   "招式", "功法", "武技",     "必杀技",   "绝招",     "秘技", "剑法",
      "刀法", "拳法", "掌法", "腿法", "修为压制", "境界碾压", "以弱胜强", "逆袭", "越级挑战",
      "爆发", "觉醒", "突破", "拼命", "绝境",     "生死",     "怒",       "愤",   "杀气",
      "战意", "胜负", "输赢", "败",   "胜",       "死战",     "不死不休",
  };
  return kWords;
}

const std::vector<std::string_view>& escalation_words() {
  static const std::vector<std::string_view> kWords = {
      "冲突升级", "矛盾激化", "剑拔弩张", "一触即发", "针锋相对", "势不两立",
      "水火不容", "仇恨",     "报仇",     "复仇",     "雪恨",     "清算",
      "算账",     "忍无可忍", "不再退让", "最后通牒",
  };
  return kWords;
}

// Every keyword is Chinese, so lower-casing the text (as the rule reads) can
// neither make nor break a match; the two texts are searched apart, which is
// the same as searching them joined by a blank, since no keyword holds one.
bool battle_text_has_any(const std::string& outline, const std::string& beat_description,
                         const KeywordIndex& words) {
  // The description is searched only when the outline has no match.
  return words.contains_any(outline) || words.contains_any(beat_description);
}

const KeywordIndex& battle_index() {
  // Built on the first call and then shared; initialisation of a local static is thread-safe, so
  // concurrent first callers build it once. The views are copied into strings for the index.
  static const KeywordIndex kIndex(
      std::vector<std::string>(battle_words().begin(), battle_words().end()));
  return kIndex;
}

const KeywordIndex& escalation_index() {
  static const KeywordIndex kIndex(
      std::vector<std::string>(escalation_words().begin(), escalation_words().end()));
  return kIndex;
}

}  // namespace

bool BattleTrigger::detect_battle_scene(const std::string& outline,
                                        const std::string& beat_description) {
  return battle_text_has_any(outline, beat_description, battle_index());
}

bool BattleTrigger::detect_conflict_escalation(const std::string& outline,
                                               const std::string& beat_description) {
  return battle_text_has_any(outline, beat_description, escalation_index());
}

bool BattleTrigger::should_inject_battle_skill(const std::string& outline,
                                               const std::string& beat_description,
                                               const std::string& beat_focus) {
  // Battle words are tested first and the focus is not consulted, so even a dialogue beat gets the
  // guide when the outline mentions "决斗".
  if (detect_battle_scene(outline, beat_description)) return true;
  const bool escalation_focus =
      beat_focus == "action" || beat_focus == "emotion" || beat_focus == "suspense";
  // With the outline "矛盾激化", which holds no battle word, the focus "suspense" gives true and
  // "dialogue" gives false. An empty focus also gives false.
  return escalation_focus && detect_conflict_escalation(outline, beat_description);
}

std::string BattleTrigger::get_battle_enhancement_prompt(const std::string&) {
  return "【战斗场景增强指导】\n"
         "1. 招式拆解：每次交手拆成「起手→出招→碰撞→结果」四拍，写清动作的来龙去脉\n"
         "2. "
         "多感官叠加：视觉（招式形态、光影变化）、听觉（破空声、撞击声）、触觉（力道反馈、震荡余波"
         "）\n"
         "3. 快慢交替：密集交手之后插入喘息、对白或心理活动，张弛有度\n"
         "4. 重点突出：不要逐招罗列，集中笔墨写好两三个关键招式\n"
         "5. 侧面烘托：借旁观者的反应表现战斗的激烈\n"
         "6. 环境互动：写出招式对周围环境的影响（地面龟裂、空气震荡、器物碎裂）\n"
         "7. 战斗智慧：写出交战者的思考、判断、试探与虚招";
}

}  // namespace vellumor::application::chapter_craft
