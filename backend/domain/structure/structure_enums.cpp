/*
 * Turns each planning enumeration into its stored text and back. One constant table per
 * enumeration serves both directions, so what `to_text` writes is what the matching
 * `..._from_text` accepts. Callers outside this source reach the tables only through those
 * function pairs, which hand the table and their argument to the shared helpers and keep no state
 * of their own.
 */
#include "domain/structure/structure_enums.h"

#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

// A new enumerator needs a row here too: the compiler does not check the table for gaps, and a
// text without a row is rejected on reading. Renaming a text makes rows already stored under the
// old one unreadable.
constexpr EnumText<NodeType> kNodeTypes[] = {
    {NodeType::kPart, "part"},
    {NodeType::kVolume, "volume"},
    {NodeType::kAct, "act"},
    {NodeType::kChapter, "chapter"},
};

constexpr EnumText<PlanningStatus> kPlanningStatuses[] = {
    {PlanningStatus::kDraft, "draft"},
    {PlanningStatus::kAiGenerated, "ai_generated"},
    {PlanningStatus::kUserEdited, "user_edited"},
    {PlanningStatus::kConfirmed, "confirmed"},
};

constexpr EnumText<PlanningSource> kPlanningSources[] = {
    {PlanningSource::kManual, "manual"},
    {PlanningSource::kAiMacro, "ai_macro"},
    {PlanningSource::kAiAct, "ai_act"},
};

constexpr EnumText<ElementType> kElementTypes[] = {
    {ElementType::kCharacter, "character"}, {ElementType::kLocation, "location"},
    {ElementType::kItem, "item"},           {ElementType::kOrganization, "organization"},
    {ElementType::kEvent, "event"},
};

constexpr EnumText<RelationType> kRelationTypes[] = {
    {RelationType::kAppears, "appears"},   {RelationType::kMentioned, "mentioned"},
    {RelationType::kScene, "scene"},       {RelationType::kUses, "uses"},
    {RelationType::kInvolved, "involved"}, {RelationType::kOccurs, "occurs"},
};

constexpr EnumText<Importance> kImportances[] = {
    {Importance::kMajor, "major"},
    {Importance::kNormal, "normal"},
    {Importance::kMinor, "minor"},
};

}  // namespace

std::string_view to_text(NodeType value) { return enum_to_text(kNodeTypes, value); }
// A return type cannot select an overload, so the reading functions carry the enumeration in their
// names, while `to_text` is chosen by its argument.
NodeType node_type_from_text(std::string_view text) {
  return enum_from_text(kNodeTypes, text, "NodeType");
}

std::string_view to_text(PlanningStatus value) { return enum_to_text(kPlanningStatuses, value); }
PlanningStatus planning_status_from_text(std::string_view text) {
  return enum_from_text(kPlanningStatuses, text, "PlanningStatus");
}

std::string_view to_text(PlanningSource value) { return enum_to_text(kPlanningSources, value); }
PlanningSource planning_source_from_text(std::string_view text) {
  return enum_from_text(kPlanningSources, text, "PlanningSource");
}

std::string_view to_text(ElementType value) { return enum_to_text(kElementTypes, value); }
ElementType element_type_from_text(std::string_view text) {
  // Each text is looked up in its own table only: "scene" is a relation type but throws here.
  return enum_from_text(kElementTypes, text, "ElementType");
}

std::string_view to_text(RelationType value) { return enum_to_text(kRelationTypes, value); }
RelationType relation_type_from_text(std::string_view text) {
  return enum_from_text(kRelationTypes, text, "RelationType");
}

std::string_view to_text(Importance value) { return enum_to_text(kImportances, value); }
Importance importance_from_text(std::string_view text) {
  return enum_from_text(kImportances, text, "Importance");
}

}  // namespace vellumor::domain
