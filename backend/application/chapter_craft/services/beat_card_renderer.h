#pragma once

#include <string>
#include <string_view>

#include "application/chapter_craft/dtos/emotion_beat_card.h"

// The beat's specification card as a prompt block, and the fall-back card
// made by rule when no model wrote one. Pure; safe on any thread.
namespace vellumor::application::chapter_craft {

class BeatCardPromptRenderer {
 public:
  // Nine lines joined by line breaks, no trailing line break: "━━━ 节点卡",
  // then "目标：", "阻碍：", "必须写出的行为：", "局面变化：", "情绪缺口：",
  // "悬钩推进：", "感官锚点：", "本拍禁止写成：" each followed by the card's
  // field (an empty field leaves the label alone). Never fails; a null card
  // renders with every field empty.
  static std::string render(const EmotionBeatCard& card);
  static std::string render(const EmotionBeatCardPtr& card);
};

// A card by rule: the goal is the trimmed segment's first 30 characters
// without trailing "，。！？；" ("推进本拍剧情" for an empty segment); the
// other texts are fixed prompts; `function` the focus, `target_words` the
// target; an empty `forbidden_drift` takes the fixed default.
EmotionBeatCard make_minimal_card(std::string_view segment, std::string_view focus,
                                  int target_words, std::string_view forbidden_drift = "");

}  // namespace vellumor::application::chapter_craft
