/*
 * Tracks what a story still owes its reader, from the chapter that plants it to its payment or
 * abandonment. Each state change returns an edited copy, and the state lies in two fields: the
 * overdue flag and the optional resolved chapter, where empty means open. The constructor checks
 * fresh and deserialised debts alike. Type words serve the stored form, while separate Chinese
 * labels serve display.
 */
#include "domain/causality/narrative_debt.h"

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

// Works as a marker because planted chapters start at 1, so -1 cannot be a real payment.
// is_abandoned in the header compares with a literal -1; keep the two in step.
constexpr int kAbandoned = -1;

// These words are the serialised form; the labels below can change without touching stored
// records.
constexpr EnumText<DebtType> kDebtTypes[] = {
    {DebtType::kForeshadowing, "foreshadowing"},
    {DebtType::kCausalChain, "causal_chain"},
    {DebtType::kStoryline, "storyline"},
    {DebtType::kCharacterArc, "character_arc"},
};
constexpr EnumText<DebtType> kTypeLabels[] = {
    {DebtType::kForeshadowing, "伏笔"},
    {DebtType::kCausalChain, "因果链"},
    {DebtType::kStoryline, "故事线"},
    {DebtType::kCharacterArc, "角色弧"},
};

}  // namespace

std::string_view to_text(DebtType type) { return enum_to_text(kDebtTypes, type); }
DebtType debt_type_from_text(std::string_view text) {
  return enum_from_text(kDebtTypes, text, "DebtType");
}

NarrativeDebt::NarrativeDebt(std::string id, std::string novel_id, DebtType debt_type,
                             std::string description, int planted_chapter,
                             std::optional<int> due_chapter, int importance, bool is_overdue,
                             std::optional<int> resolved_chapter,
                             std::vector<std::string> involved_entities, std::string context)
    : id(id.empty() ? ids::uuid4() : std::move(id)),
      novel_id(std::move(novel_id)),
      debt_type(debt_type),
      description(std::move(description)),
      planted_chapter(planted_chapter),
      due_chapter(due_chapter),
      importance(importance),
      is_overdue(is_overdue),
      resolved_chapter(resolved_chapter),
      involved_entities(std::move(involved_entities)),
      context(std::move(context)) {
  // The default planted chapter is 0, which fails here, so a caller has to name a real one.
  if (planted_chapter < 1)
    throw vellumor::text::InvalidArgument(
        "叙事债务的埋下章节须从第 1 章起，请填写不小于 1 的章节号");
  if (importance < 1 || importance > 4)
    throw vellumor::text::InvalidArgument("叙事债务的重要程度只能是 1 到 4，请重新选择");
  // The marker is exempted first, since -1 is below any planted chapter. With planted chapter 5, a
  // resolved chapter of 5 or -1 passes and 4 throws; an empty one skips the test.
  if (resolved_chapter && *resolved_chapter != kAbandoned && *resolved_chapter < planted_chapter) {
    throw vellumor::text::InvalidArgument(
        "叙事债务的偿还章节不能早于埋下章节，请改为埋下章节或之后的章节");
  }
}

// Compares no chapters: the caller decides that the debt is late.
NarrativeDebt NarrativeDebt::mark_overdue() const {
  NarrativeDebt copy = *this;
  copy.is_overdue = true;
  return copy;
}

// Clears the flag as well, so a debt paid late no longer counts as overdue.
NarrativeDebt NarrativeDebt::resolve(int chapter) const {
  NarrativeDebt copy = *this;
  copy.is_overdue = false;
  copy.resolved_chapter = chapter;
  return copy;
}

// The former importance is overwritten and cannot be recovered from the returned copy.
NarrativeDebt NarrativeDebt::abandon() const {
  NarrativeDebt copy = *this;
  copy.importance = 1;
  copy.is_overdue = false;
  copy.resolved_chapter = kAbandoned;
  return copy;
}

// 2 has no case of its own: it shares the default with values outside 1..4, which can occur
// because the field is public and is checked only on construction.
std::string_view NarrativeDebt::importance_label() const {
  switch (importance) {
    case 1:
      return "次要";
    case 3:
      return "重要";
    case 4:
      return "关键";
    default:
      return "一般";
  }
}

std::string_view NarrativeDebt::debt_type_label() const {
  const std::string_view label = enum_to_text(kTypeLabels, debt_type);
  return label.empty() ? "未知" : label;
}

ordered_json NarrativeDebt::to_dict() const {
  return {{"id", id},
          {"novel_id", novel_id},
          {"debt_type", to_text(debt_type)},
          {"description", description},
          {"planted_chapter", planted_chapter},
          {"due_chapter", fields::nullable(due_chapter)},
          {"importance", importance},
          {"is_overdue", is_overdue},
          {"resolved_chapter", fields::nullable(resolved_chapter)},
          {"involved_entities", involved_entities},
          {"context", context}};
}

// Keys must match those of to_dict. The fallback of 0 for the planted chapter is refused by the
// constructor, whereas importance falls back to a valid 2.
NarrativeDebt NarrativeDebt::from_dict(const ordered_json& data) {
  return NarrativeDebt(
      fields::text(data, "id"), fields::text(data, "novel_id"),
      debt_type_from_text(fields::text(data, "debt_type", "foreshadowing")),
      fields::text(data, "description"), fields::integer(data, "planted_chapter", 0),
      fields::optional_integer(data, "due_chapter"), fields::integer(data, "importance", 2),
      fields::flag(data, "is_overdue", false), fields::optional_integer(data, "resolved_chapter"),
      fields::text_list(data, "involved_entities"), fields::text(data, "context"));
}

}  // namespace vellumor::domain
