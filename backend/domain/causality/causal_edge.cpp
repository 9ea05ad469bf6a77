/*
 * Builds, checks and serialises cause-and-effect links between story events. New edges and edges
 * read back by from_dict pass through the same constructor and so meet the same checks, while
 * resolve edits a copy and leaves its source as it was. to_dict and from_dict share one set of key
 * names, and the causal type travels between them as a word from a lookup table. A second table
 * holds the arrows for display, which are not parsed back.
 */
#include "domain/causality/causal_edge.h"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/text/whole_message.h"
#include "domain/shared/enum_text.h"
#include "domain/shared/record_fields.h"

namespace vellumor::domain {
namespace {

using nlohmann::ordered_json;
namespace fields = record_fields;

// to_dict writes these words and from_dict parses them, so changing one makes records that hold
// the old word fail to load. A new enumerator needs a row here and in kLabels.
constexpr EnumText<CausalType> kCausalTypes[] = {
    {CausalType::kCauses, "causes"},     {CausalType::kMotivates, "motivates"},
    {CausalType::kTriggers, "triggers"}, {CausalType::kPrevents, "prevents"},
    {CausalType::kResolves, "resolves"},
};
constexpr EnumText<CausalType> kLabels[] = {
    {CausalType::kCauses, "→导致→"},   {CausalType::kMotivates, "→驱动→"},
    {CausalType::kTriggers, "→触发→"}, {CausalType::kPrevents, "→阻止→"},
    {CausalType::kResolves, "→解决→"},
};

}  // namespace

std::string_view to_text(CausalType type) { return enum_to_text(kCausalTypes, type); }
CausalType causal_type_from_text(std::string_view text) {
  return enum_from_text(kCausalTypes, text, "CausalType");
}

// Parameters share the members' names, and a bare name in the body means the parameter. The
// strings and the list are moved from by then, so the body tests just the copied numbers and
// flags.
CausalEdge::CausalEdge(std::string id, std::string novel_id, std::string source_event_summary,
                       int source_chapter, CausalType causal_type, std::string target_event_summary,
                       std::optional<int> target_chapter, double strength, double confidence,
                       std::string state_change, std::vector<std::string> involved_characters,
                       bool is_resolved, std::optional<int> resolved_chapter)
    : id(id.empty() ? ids::uuid4() : std::move(id)),
      novel_id(std::move(novel_id)),
      source_event_summary(std::move(source_event_summary)),
      source_chapter(source_chapter),
      causal_type(causal_type),
      target_event_summary(std::move(target_event_summary)),
      target_chapter(target_chapter),
      strength(strength),
      confidence(confidence),
      state_change(std::move(state_change)),
      involved_characters(std::move(involved_characters)),
      is_resolved(is_resolved),
      resolved_chapter(resolved_chapter) {
  if (source_chapter < 0)
    throw vellumor::text::InvalidArgument("因果线的起始章节不能为负数，请修改后重试");
  // The negated range also rejects NaN, for which both comparisons are false; 0.0 and 1.0 pass.
  if (!(strength >= 0.0 && strength <= 1.0))
    throw vellumor::text::InvalidArgument("因果强度须在 0 到 1 之间，请修改后重试");
  if (!(confidence >= 0.0 && confidence <= 1.0))
    throw vellumor::text::InvalidArgument("因果置信度须在 0 到 1 之间，请修改后重试");
  // The rule runs one way: an unresolved edge may carry a resolved chapter.
  if (is_resolved && !resolved_chapter)
    throw vellumor::text::InvalidArgument("已解决的因果线须注明解决章节，请填写后重试");
}

// Resolving an edge again replaces the earlier chapter.
CausalEdge CausalEdge::resolve(int chapter) const {
  CausalEdge copy = *this;
  copy.is_resolved = true;
  copy.resolved_chapter = chapter;
  return copy;
}

bool CausalEdge::is_high_strength() const { return strength >= 0.7; }

std::string_view CausalEdge::display_label() const {
  const std::string_view label = enum_to_text(kLabels, causal_type);
  // An empty lookup result falls back to the bare arrow, so the label is never empty.
  return label.empty() ? "→" : label;
}

ordered_json CausalEdge::to_dict() const {
  return {{"id", id},
          {"novel_id", novel_id},
          {"source_event_summary", source_event_summary},
          {"source_chapter", source_chapter},
          {"causal_type", to_text(causal_type)},
          {"target_event_summary", target_event_summary},
          {"target_chapter", fields::nullable(target_chapter)},
          {"strength", strength},
          {"confidence", confidence},
          {"state_change", state_change},
          {"involved_characters", involved_characters},
          {"is_resolved", is_resolved},
          {"resolved_chapter", fields::nullable(resolved_chapter)}};
}

// The fallbacks "causes", 0.8 and 0.7 match the constructor's defaults; change them together. An
// empty id gets a fresh UUID, so reading such a record twice gives two unequal edges.
CausalEdge CausalEdge::from_dict(const ordered_json& data) {
  return CausalEdge(
      fields::text(data, "id"), fields::text(data, "novel_id"),
      fields::text(data, "source_event_summary"), fields::integer(data, "source_chapter", 0),
      causal_type_from_text(fields::text(data, "causal_type", "causes")),
      fields::text(data, "target_event_summary"), fields::optional_integer(data, "target_chapter"),
      fields::real(data, "strength", 0.8), fields::real(data, "confidence", 0.7),
      fields::text(data, "state_change"), fields::text_list(data, "involved_characters"),
      fields::flag(data, "is_resolved", false), fields::optional_integer(data, "resolved_chapter"));
}

}  // namespace vellumor::domain
