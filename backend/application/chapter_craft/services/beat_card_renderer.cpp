/*
 * Lays a beat's card out as a fixed nine-line block and builds a rule-made card from a segment of
 * text. The two meet only in the card type: make_minimal_card fills the eight texts that render
 * prints, plus function and target_words, which render leaves out.
 */
#include "application/chapter_craft/services/beat_card_renderer.h"

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {
namespace {

constexpr std::size_t kMinimalGoalLength = 30;

}  // namespace

std::string BeatCardPromptRenderer::render(const EmotionBeatCard& card) {
  std::string block = "━━━ 节点卡";
  const std::pair<const char*, const std::string*> lines[] = {
      {"目标：", &card.goal},
      {"阻碍：", &card.obstacle},
      {"必须写出的行为：", &card.active_action},
      {"局面变化：", &card.delta},
      {"情绪缺口：", &card.emotion_gap},
      {"悬钩推进：", &card.hook_delta},
      {"感官锚点：", &card.sensory_anchor},
      {"本拍禁止写成：", &card.forbidden_drift},
  };
  for (const auto& [label, value] : lines) {
    block += "\n";
    block += label;
    block += *value;
  }
  return block;
}

std::string BeatCardPromptRenderer::render(const EmotionBeatCardPtr& card) {
  // One static empty card stands in for null, so both overloads share a single layout.
  static const EmotionBeatCard kEmpty;
  return render(card ? *card : kEmpty);
}

EmotionBeatCard make_minimal_card(std::string_view segment, std::string_view focus,
                                  int target_words, std::string_view forbidden_drift) {
  const std::string head = text::head(text::strip(segment), kMinimalGoalLength);
  std::string_view kept = head;
  // The marks are tried in one order, so passes repeat until one removes nothing: from "走了。！" the
  // first pass takes "！" and the second "。".
  while (!kept.empty()) {
    bool trimmed = false;
    for (std::string_view mark : {"，", "。", "！", "？", "；"}) {
      if (kept.ends_with(mark)) {
        kept.remove_suffix(mark.size());
        trimmed = true;
      }
    }
    if (!trimmed) break;
  }
  std::string goal(kept);
  // A segment made only of these marks also ends here. active_action quotes the goal, so it has to
  // be settled first.
  if (goal.empty()) goal = "推进本拍剧情";
  EmotionBeatCard card;
  card.goal = goal;
  card.obstacle = "待写作过程中具体化";
  card.active_action = "主角通过可见行为推进「" + goal + "」";
  card.delta = "本拍结束时，情节/关系/信息差至少一项发生改变";
  card.emotion_gap = "读者此刻期待看到局势出现转变";
  card.hook_delta = "本拍末尾留一个让读者想翻页的疑问或画面";
  card.sensory_anchor = "写一处与当前处境绑定的具体感官细节";
  card.forbidden_drift = forbidden_drift.empty()
                             ? std::string("禁止连续两段没有动作、对话、决定之一")
                             : std::string(forbidden_drift);
  card.function = std::string(focus);
  card.target_words = target_words;
  return card;
}

}  // namespace vellumor::application::chapter_craft
