/*
 * Maps the workflow enumerations to their text values and back through constant tables, one per
 * enumeration. Both directions and the list of allowed texts read the same table, so a row added
 * there reaches all three at once. The lists feed the schemas, which therefore accept the same
 * words that the parsers know. Node status stands apart: here it has a hand-written list and no
 * table.
 */
#include "domain/workflow/workflow_enums.h"

#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

// Row order matters as well as content, because node_category_texts hands the texts out in this
// order. The texts are the stored form, so rewording one stops older records from matching.
constexpr EnumText<NodeCategory> kWorkflowCategoryTexts[] = {
    {NodeCategory::kContext, "context"},
    {NodeCategory::kExecution, "execution"},
    {NodeCategory::kValidation, "validation"},
    {NodeCategory::kGateway, "gateway"},
    {NodeCategory::kWorld, "world"},
    {NodeCategory::kReview, "review"},
    {NodeCategory::kAntiAi, "anti-ai"},
    {NodeCategory::kPlanning, "planning"},
    {NodeCategory::kProp, "prop"},
};

constexpr EnumText<EdgeCondition> kWorkflowConditionTexts[] = {
    {EdgeCondition::kOnSuccess, "on_success"},
    {EdgeCondition::kOnError, "on_error"},
    {EdgeCondition::kOnDriftAlert, "on_drift_alert"},
    {EdgeCondition::kOnNoDrift, "on_no_drift"},
    {EdgeCondition::kOnBreakerOpen, "on_breaker_open"},
    {EdgeCondition::kOnBreakerClosed, "on_breaker_closed"},
    {EdgeCondition::kOnReviewApproved, "on_review_approved"},
    {EdgeCondition::kOnReviewRejected, "on_review_rejected"},
    {EdgeCondition::kAlways, "always"},
};

constexpr EnumText<PortDataType> kWorkflowPortTypeTexts[] = {
    {PortDataType::kText, "text"},     {PortDataType::kJson, "json"},
    {PortDataType::kScore, "score"},   {PortDataType::kBoolean, "boolean"},
    {PortDataType::kList, "list"},     {PortDataType::kPrompt, "prompt"},
    {PortDataType::kObject, "object"},
};

constexpr EnumText<PromptMode> kWorkflowPromptModeTexts[] = {
    {PromptMode::kLibraryOnly, "library_only"},
    {PromptMode::kLibraryFirst, "library_first"},
    {PromptMode::kTemplateOnly, "template_only"},
    {PromptMode::kInject, "inject"},
};

// Taking the table by reference to an array keeps its length, which a pointer would lose. The raw
// data() pointers can serve as C strings because each row's text is a string literal, which ends
// in a null and lives as long as the program.
template <class Enum, std::size_t N>
std::vector<const char*> workflow_texts_of(const EnumText<Enum> (&table)[N]) {
  std::vector<const char*> texts;
  for (const auto& row : table) texts.push_back(row.text.data());
  return texts;
}

}  // namespace

std::string_view to_text(NodeCategory value) { return enum_to_text(kWorkflowCategoryTexts, value); }
NodeCategory node_category_from_text(std::string_view text) {
  return enum_from_text(kWorkflowCategoryTexts, text, "NodeCategory");
}
std::string_view to_text(EdgeCondition value) {
  return enum_to_text(kWorkflowConditionTexts, value);
}
EdgeCondition edge_condition_from_text(std::string_view text) {
  return enum_from_text(kWorkflowConditionTexts, text, "EdgeCondition");
}
std::string_view to_text(PortDataType value) { return enum_to_text(kWorkflowPortTypeTexts, value); }
PortDataType port_data_type_from_text(std::string_view text) {
  return enum_from_text(kWorkflowPortTypeTexts, text, "PortDataType");
}
std::string_view to_text(PromptMode value) { return enum_to_text(kWorkflowPromptModeTexts, value); }
PromptMode prompt_mode_from_text(std::string_view text) {
  return enum_from_text(kWorkflowPromptModeTexts, text, "PromptMode");
}

// The list is built on the first call and then shared. Initialisation of a local static is
// thread-safe, and the returned reference stays valid afterwards.
const std::vector<const char*>& node_category_texts() {
  static const auto texts = workflow_texts_of(kWorkflowCategoryTexts);
  return texts;
}
const std::vector<const char*>& edge_condition_texts() {
  static const auto texts = workflow_texts_of(kWorkflowConditionTexts);
  return texts;
}
const std::vector<const char*>& port_data_type_texts() {
  static const auto texts = workflow_texts_of(kWorkflowPortTypeTexts);
  return texts;
}
const std::vector<const char*>& prompt_mode_texts() {
  static const auto texts = workflow_texts_of(kWorkflowPromptModeTexts);
  return texts;
}
// No table in this unit backs these words, so a change to NodeStatus or its texts must be repeated
// here by hand.
const std::vector<const char*>& node_status_texts() {
  static const std::vector<const char*> texts = {"idle",     "pending",  "running",
                                                 "success",  "warning",  "error",
                                                 "bypassed", "disabled", "completed"};
  return texts;
}

}  // namespace vellumor::domain
