/*
 * Each hook here either returns fixed text or returns empty when its trigger test fails. Beat
 * hooks test the focus, the description or both; audit hooks test either the outline or the
 * chapter content, depending on the skill. Context hooks have no trigger and ignore their
 * arguments. Nothing is stored between calls, so the same input gives the same answer.
 */
#include "application/chapter_craft/theme/skills/builtin_theme_skills.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace vellumor::application::chapter_craft {
namespace {

bool skill_text_has_any(const std::string& text, std::initializer_list<std::string_view> words) {
  // The search compares bytes and ignores word boundaries, so "突破" also fires inside a longer
  // phrase. It stops at the first word found.
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

bool skill_focus_is_any(const std::string& focus, std::initializer_list<std::string_view> focuses) {
  // The focus must equal an entry in full: "action" matches, "action_scene" does not.
  return std::find(focuses.begin(), focuses.end(), focus) != focuses.end();
}

}  // namespace

std::string CultivationSystemSkill::skill_description() const {
  return "注入标准修炼境界参考（练气→筑基→…→大乘→渡劫），确保全书境界描写一致";
}

std::string CultivationSystemSkill::on_context_build(const std::string&, int, const std::string&,
                                                     const std::string&) const {
  return "修炼境界体系（由低到高）：\n"
         "练气期 → 筑基期 → 金丹期 → 元婴期 → 化神期 → 合体期 → 大乘期 → 渡劫期\n"
         "每个大境界分为初期、中期、后期、巅峰四个小阶段。\n"
         "突破大境界需要渡过天劫、斩除心魔或获得特殊机缘，不可越级跳过任何境界。\n"
         "请保持全书境界描写前后一致，不得出现境界倒退或无故跳级。";
}

std::string CultivationSystemSkill::on_beat_enhance(const std::string& beat_description,
                                                    const std::string& beat_focus, int,
                                                    const std::string&) const {
  // Either condition is enough: focus "action" with a description containing "突破" still gets the
  // hint, and focus "cultivation" gets it whatever the description says.
  if (beat_focus != "cultivation" && !skill_text_has_any(beat_description, {"突破", "修炼"}))
    return {};
  // The last sentence points to the realm system "above", so it counts on the text of
  // on_context_build standing earlier in the same prompt.
  return "修炼/突破场景增强提示：描写灵气在经脉中的具体流动路径、丹田/"
         "识海的变化、突破瓶颈时的身体反应和天地异象。"
         "参照上方境界体系确认当前角色的境界。";
}

std::vector<std::string> CultivationSystemSkill::on_audit_enhance(
    int, const std::string& chapter_content, const std::string&) const {
  // Realm names are triggers too, so a chapter that merely mentions "金丹" gets the check without
  // any breakthrough taking place.
  if (!skill_text_has_any(chapter_content, {"突破", "晋升", "渡劫", "筑基", "金丹", "元婴"}))
    return {};
  return {"检查境界描写是否与全书体系一致（不可跳级、不可倒退）"};
}

std::string BattleChoreographySkill::skill_description() const {
  return "增强战斗场景的招式拆解、节奏控制和画面感，避免「他一拳打去」式的空泛描写";
}

std::string BattleChoreographySkill::on_beat_enhance(const std::string& beat_description,
                                                     const std::string& beat_focus, int,
                                                     const std::string&) const {
  // The result is empty only when both tests fail. Focus "power_reveal" is answered even if the
  // description has none of the fight words.
  if (!skill_focus_is_any(beat_focus, {"action", "martial_arts", "power_reveal"}) &&
      !skill_text_has_any(beat_description, {"战斗", "对决", "交锋", "过招", "攻击"})) {
    return {};
  }
  // Adjacent literals form one string, so each line carries its own line feed. The last has none,
  // because the orchestrator adds the separators between skills.
  return "战斗编排增强提示：\n"
         "1. 每次交手拆成「起手→出招→碰撞→结果」四拍\n"
         "2. 多感官叠加：视觉（招式形态）、听觉（破空声）、触觉（力道反馈）\n"
         "3. 快慢交替：密集交手之后插入喘息、对白或心理活动\n"
         "4. 不要逐招罗列，集中笔墨写好两三个关键招式\n"
         "5. 借旁观者的反应侧面烘托战斗的激烈";
}

std::vector<std::string> BattleChoreographySkill::on_audit_enhance(
    int, const std::string&, const std::string& outline) const {
  // The outline decides here, so a fight found only in the chapter content adds no items. This
  // word list is separate from the one in on_beat_enhance and does not follow changes made there.
  if (!skill_text_has_any(outline, {"战斗", "对决", "比武", "交锋", "攻击"})) return {};
  return {"检查战斗场景是否有具体的招式/动作描写（不能只有结果没有过程）",
          "检查战斗节奏是否有快慢变化（避免全程高强度或全程平淡）"};
}

std::string DeductionLogicSkill::skill_description() const {
  return "确保推理链条完整自洽、线索布置符合公平推理原则、红鲱鱼自然不刻意";
}

std::string DeductionLogicSkill::on_context_build(const std::string&, int, const std::string&,
                                                  const std::string&) const {
  return "推理公平原则检查清单：\n"
         "1. 每个关键线索在真相揭露之前至少出现过一次\n"
         "2. 每个红鲱鱼都有自己合理的解释，不能事后不了了之\n"
         "3. 推理链按「观察 → 假设 → 验证 → 排除 → 结论」推进，不得跳步\n"
         "4. 真凶的动机在前文已有暗示或铺垫\n"
         "5. 时间线、不在场证明等关键事实经得起倒推检验";
}

std::vector<std::string> DeductionLogicSkill::on_audit_enhance(int,
                                                               const std::string& chapter_content,
                                                               const std::string&) const {
  // One of these words in the chapter content brings both checks, even if the outline plans no
  // reveal.
  if (!skill_text_has_any(chapter_content, {"真相", "揭露", "凶手", "破案", "推理"})) return {};
  return {"检查揭露的真相是否在前文有充分的线索铺垫（公平原则）",
          "检查推理链是否有逻辑跳跃或缺失环节"};
}

std::string EmotionPacingSkill::skill_description() const {
  return "控制甜蜜/虐心的交替节奏，避免连续甜腻或连续虐心导致读者疲劳";
}

std::string EmotionPacingSkill::on_beat_enhance(const std::string&, const std::string& beat_focus,
                                                int, const std::string&) const {
  // Only the focus counts: "告白" in the beat description does not trigger the hint.
  if (!skill_focus_is_any(beat_focus, {"romantic_tension", "inner_monologue", "emotion"}))
    return {};
  return "情感节奏增强提示：\n"
         "1. 甜蜜之后埋下一丝小小的不安\n"
         "2. 虐心之中写出对方无声的在意\n"
         "3. 感情的变化有犹豫和反复，不要一步到位\n"
         "4. 用具体的身体反应（心跳、脸红、躲闪的目光）表现心动";
}

std::vector<std::string> EmotionPacingSkill::on_audit_enhance(int, const std::string&,
                                                              const std::string& outline) const {
  // These words are sought in the outline, so the focus values that drive the beat hint play no
  // part in the audit.
  if (!skill_text_has_any(outline, {"感情", "暧昧", "告白", "分手", "误会"})) return {};
  return {"检查情感发展是否有过渡铺垫（不能突然心动或突然放弃）"};
}

}  // namespace vellumor::application::chapter_craft
