/*
 * Turns a novel's stored props into the texts of a chapter prompt, working from a single read of
 * the prop store. A first pass narrows the list to the props in play and renders their states,
 * with a warning for each damaged one. A second pass starts again from the full list and picks a
 * few props still waiting for use. The passes are independent, so nothing here keeps a prop from
 * showing up in both the state lock and the suggestions.
 */
#include "application/props/prop_context_builder.h"

#include <algorithm>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::props {

namespace {

constexpr std::size_t kMaxSuggestions = 5;
constexpr std::size_t kSuggestionDescription = 60;

std::string holder_note(const domain::Prop& prop) {
  return prop.holder_character_id ? "持有者: " + *prop.holder_character_id : "无持有者";
}

}  // namespace

PropContextBuilder::PropContextBuilder(std::shared_ptr<domain::PropRepository> props,
                                       std::shared_ptr<domain::PropEventRepository> events)
    : props_(std::move(props)), events_(std::move(events)) {}

PropContext PropContextBuilder::build_for_chapter(
    const std::string& novel_id, int chapter_number,
    const std::vector<std::string>& involved_character_ids) const {
  const auto all = props_->list_by_novel(novel_id);
  // The pointers refer into `all`, so that list must stay alive and unchanged until the texts are
  // built.
  std::vector<const domain::Prop*> relevant;
  for (const auto& prop : all) {
    if (!prop.is_active_in_chapter(chapter_number)) continue;
    if (!involved_character_ids.empty() && prop.holder_character_id &&
        std::find(involved_character_ids.begin(), involved_character_ids.end(),
                  *prop.holder_character_id) == involved_character_ids.end()) {
      continue;
    }
    relevant.push_back(&prop);
  }

  PropContext context;
  if (!relevant.empty()) {
    std::vector<std::string> lines = {"[道具状态锁 — 不可违反]"};
    std::vector<std::string> warnings;
    for (const auto* prop : relevant) {
      lines.push_back("- " + prop->name + "（" + holder_note(*prop) +
                      "）: " + std::string(prop->display_state()));
      if (prop->lifecycle_state == domain::LifecycleState::kDamaged) {
        lines.push_back("  ⚠ 已损毁，需描述损毁后的表现");
        warnings.push_back("⚠ " + prop->name + " 已损毁（第" +
                           std::to_string(prop->introduced_chapter.value_or(0)) +
                           "章前），请勿描述为完整状态");
      }
    }
    context.prop_fact_lock = text::join(lines, "\n");
    if (!warnings.empty()) context.prop_warnings = "[一致性警告]\n" + text::join(warnings, "\n");
  }

  std::vector<std::string> suggestions;
  for (const auto& prop : all) {
    // The cap counts accepted suggestions rather than props looked at, so the store's order
    // decides which ones make it.
    if (suggestions.size() >= kMaxSuggestions) break;
    const bool waiting = prop.lifecycle_state == domain::LifecycleState::kDormant ||
                         prop.lifecycle_state == domain::LifecycleState::kIntroduced;
    if (!waiting) continue;
    // A freshly introduced prop is left alone for three chapters: one introduced in chapter 5 is
    // skipped through chapter 8 (8 - 5 = 3) and can be suggested from chapter 9. A later
    // introduction gives a negative difference and is skipped too, while a prop without an
    // introduction chapter passes.
    if (prop.introduced_chapter && chapter_number - *prop.introduced_chapter <= 3) continue;
    const std::string holder =
        prop.holder_character_id ? "由" + *prop.holder_character_id + "持有" : "无持有者";
    suggestions.push_back("- " + prop.name + "（" + std::string(prop.display_state()) + "，" +
                          holder + "）: " + text::head(prop.description, kSuggestionDescription));
  }
  if (!suggestions.empty())
    context.prop_suggestions = "[道具建议引入 — 可忽略]\n" + text::join(suggestions, "\n");
  return context;
}

}  // namespace vellumor::application::props
