/*
 * Joins the four memory layers of a ContextAssembly into one text and converts foreshadowing
 * actions to and from their names, both directions reading one table.
 */
#include "engine/core/services/memory_types.h"

namespace vellumor::engine {

namespace {

// A new enum member needs a row here, or to_text falls back to "plant" for it and its name parses
// to nullopt.
constexpr std::pair<ForeshadowAction, std::string_view> kActions[] = {
    {ForeshadowAction::kPlant, "plant"},     {ForeshadowAction::kReference, "reference"},
    {ForeshadowAction::kAwaken, "awaken"},   {ForeshadowAction::kResolve, "resolve"},
    {ForeshadowAction::kAbandon, "abandon"},
};

}  // namespace

std::string ContextAssembly::get_final_context() const {
  const std::pair<const char*, const std::string*> layers[] = {
      {"=== 核心设定（T0 语义记忆）===", &t0_content},
      {"=== 情绪账本（T1 情景记忆）===", &t1_content},
      {"=== 近期章节（T2 工作记忆）===", &t2_content},
      {"=== 往事回声（T3 向量召回）===", &t3_content},
  };
  std::string text;
  for (const auto& [header, content] : layers) {
    if (content->empty()) continue;
    // Separating only once there is text keeps a gap out of the start: with just t0 "A" and t2 "B"
    // filled, the T2 header follows "A" after one blank line.
    if (!text.empty()) text += "\n\n";
    text += header;
    text += "\n";
    text += *content;
  }
  return text;
}

std::string_view to_text(ForeshadowAction action) {
  for (const auto& [member, text] : kActions) {
    if (member == action) return text;
  }
  return "plant";
}

std::optional<ForeshadowAction> foreshadow_action_from_text(std::string_view text) {
  for (const auto& [member, value] : kActions) {
    if (value == text) return member;
  }
  return std::nullopt;
}

}  // namespace vellumor::engine
