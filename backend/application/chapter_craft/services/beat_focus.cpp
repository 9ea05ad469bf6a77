/*
 * Maps free text to fixed labels through ordered keyword tables, and looks focus labels up by
 * exact match. The two table-driven functions share one rule type and one substring search, so a
 * hit inside a longer word counts too. They differ when nothing hits: one falls back to a
 * constant, the other to the focus it was given.
 */
#include "application/chapter_craft/services/beat_focus.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {
namespace {

struct FocusKeywordRule {
  std::vector<std::string_view> keywords;
  const char* answer;
};

bool contains_any_keyword(std::string_view text, const std::vector<std::string_view>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(), [&](std::string_view keyword) {
    return text::find_text(text, keyword) != std::string_view::npos;
  });
}

}  // namespace

bool is_high_energy_focus(std::string_view focus) {
  for (std::string_view high :
       {"hook", "action", "cultivation", "power_reveal", "identity_reveal"}) {
    if (focus == high) return true;
  }
  return false;
}

std::string infer_focus_from_outline(std::string_view fragment) {
  // Row order decides when a fragment fits several rows: "对话中发现真相" has words of the second and
  // third rows and gives "dialogue".
  static const FocusKeywordRule kRules[] = {
      {{"战斗", "打斗", "对决"}, "action"},
      {{"争吵", "对话", "谈判"}, "dialogue"},
      {{"发现", "真相", "悬念"}, "suspense"},
      {{"情绪", "内心", "回忆"}, "emotion"},
  };
  const std::string lowered = text::to_lower(fragment);
  for (const auto& rule : kRules) {
    if (contains_any_keyword(lowered, rule.keywords)) return rule.answer;
  }
  return "sensory";
}

std::string default_beat_function(std::string_view intent, std::string_view focus) {
  static const FocusKeywordRule kRules[] = {
      {{"突袭", "逼", "压制", "杀机", "遭遇"}, "pressure"},
      {{"爆发", "震碎", "击败", "破局", "反制"}, "payoff"},
      {{"发现", "徽记", "真相", "计划", "芯片"}, "reveal"},
      {{"逃离", "离开", "转移", "赶往"}, "transition"},
  };
  // One character such as 逼 is enough for a hit, so "逼近后逃离" gives "pressure", not "transition".
  for (const auto& rule : kRules) {
    if (contains_any_keyword(intent, rule.keywords)) return rule.answer;
  }
  return focus.empty() ? std::string("setup") : std::string(focus);
}

std::vector<std::string> generate_expansion_hints(std::string_view focus, int target_words,
                                                  const ExpansionHintTable* hints_by_focus) {
  if (hints_by_focus == nullptr) return {};
  const auto found = hints_by_focus->find(focus);
  if (found == hints_by_focus->end()) return {};
  const std::size_t count = target_words >= 1000 ? 4 : target_words >= 600 ? 3 : 2;
  const auto& hints = found->second;
  // The clamp keeps the end iterator inside a short list: a target of 700 asks for 3 hints, and a
  // focus with 2 yields both.
  return {hints.begin(),
          hints.begin() + static_cast<std::ptrdiff_t>(std::min(count, hints.size()))};
}

}  // namespace vellumor::application::chapter_craft
