#pragma once

#include <string>

namespace vellumor::application::chapter_craft {

// Keyword detection of fight and escalation scenes, and the battle guide. The
// battle words include single characters such as "打", "杀", "怒" and "胜", so
// almost any outline with conflict in it counts as a fight. Stateless.
class BattleTrigger {
 public:
  // A battle word in lower-cased outline + " " + beat description.
  static bool detect_battle_scene(const std::string& outline,
                                  const std::string& beat_description = "");
  // An escalation word in the same text.
  static bool detect_conflict_escalation(const std::string& outline,
                                         const std::string& beat_description = "");
  // A battle word, or an escalation word with the focus "action", "emotion" or
  // "suspense".
  static bool should_inject_battle_skill(const std::string& outline,
                                         const std::string& beat_description = "",
                                         const std::string& beat_focus = "");
  // "【战斗场景增强指导】" and seven numbered points; the focus has no effect.
  static std::string get_battle_enhancement_prompt(const std::string& beat_focus = "");
};

}  // namespace vellumor::application::chapter_craft
