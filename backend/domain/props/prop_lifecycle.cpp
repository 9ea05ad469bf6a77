/*
 * Holds the rules of a prop's life: which state each event leads to, which moves between states
 * are allowed, and how the enumerations read as text. An event type is first mapped to a target
 * state, then that target is checked against the transition table, and a refused move becomes an
 * error that lists the allowed ones. The tables here are constant, so no call depends on an
 * earlier one.
 */
#include "domain/props/prop_lifecycle.h"

#include <algorithm>
#include <map>

#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

using S = LifecycleState;

// The rows serve both directions, value to text and text to value. A new enumerator needs its row
// here, otherwise its text comes out empty and its name is rejected on reading.
constexpr EnumText<PropCategory> kCategories[] = {
    {PropCategory::kWeapon, "WEAPON"}, {PropCategory::kArtifact, "ARTIFACT"},
    {PropCategory::kTool, "TOOL"},     {PropCategory::kConsumable, "CONSUMABLE"},
    {PropCategory::kToken, "TOKEN"},   {PropCategory::kOther, "OTHER"},
};
constexpr EnumText<LifecycleState> kStates[] = {
    {S::kDormant, "DORMANT"}, {S::kIntroduced, "INTRODUCED"}, {S::kActive, "ACTIVE"},
    {S::kDamaged, "DAMAGED"}, {S::kResolved, "RESOLVED"},
};
// Display labels are only looked up by state; parsing uses kStates, so these can't be read back.
constexpr EnumText<LifecycleState> kStateLabels[] = {
    {S::kDormant, "未登场"}, {S::kIntroduced, "已登场"}, {S::kActive, "使用中"},
    {S::kDamaged, "损毁"},   {S::kResolved, "已结局"},
};
constexpr EnumText<PropEventType> kEventTypes[] = {
    {PropEventType::kIntroduced, "INTRODUCED"},   {PropEventType::kUsed, "USED"},
    {PropEventType::kTransferred, "TRANSFERRED"}, {PropEventType::kDamaged, "DAMAGED"},
    {PropEventType::kRepaired, "REPAIRED"},       {PropEventType::kUpgraded, "UPGRADED"},
    {PropEventType::kResolved, "RESOLVED"},
};
constexpr EnumText<PropEventSource> kSources[] = {
    {PropEventSource::kAutoPattern, "AUTO_PATTERN"},
    {PropEventSource::kAutoLlm, "AUTO_LLM"},
    {PropEventSource::kManual, "MANUAL"},
};

// Lists the targets in table order, quoted and comma-separated. From RESOLVED the list is empty
// and the text ends in "允许: []".
std::string transition_message(LifecycleState from, LifecycleState to) {
  std::string allowed;
  for (LifecycleState target : valid_transitions(from)) {
    allowed += (allowed.empty() ? "'" : ", '") + std::string(to_text(target)) + "'";
  }
  return "非法状态转换: " + std::string(to_text(from)) + " → " + std::string(to_text(to)) +
         "，允许: [" + allowed + "]";
}

}  // namespace

std::string_view to_text(PropCategory value) { return enum_to_text(kCategories, value); }
std::string_view to_text(LifecycleState value) { return enum_to_text(kStates, value); }
std::string_view to_text(PropEventType value) { return enum_to_text(kEventTypes, value); }
std::string_view to_text(PropEventSource value) { return enum_to_text(kSources, value); }
PropCategory prop_category_from_text(std::string_view text) {
  return enum_from_text(kCategories, text, "PropCategory");
}
LifecycleState lifecycle_state_from_text(std::string_view text) {
  return enum_from_text(kStates, text, "LifecycleState");
}
PropEventType prop_event_type_from_text(std::string_view text) {
  return enum_from_text(kEventTypes, text, "PropEventType");
}
PropEventSource prop_event_source_from_text(std::string_view text) {
  return enum_from_text(kSources, text, "PropEventSource");
}

std::string_view display_state(LifecycleState state) { return enum_to_text(kStateLabels, state); }

// The table is built once and returned by reference, so the result stays valid for later callers.
// ACTIVE lists itself so that a prop can be used repeatedly; no other state does, so a second
// DAMAGED event in a row is refused. A state without a row would make `at` throw
// std::out_of_range.
const std::vector<LifecycleState>& valid_transitions(LifecycleState from) {
  static const std::map<LifecycleState, std::vector<LifecycleState>> kTable = {
      {S::kDormant, {S::kIntroduced}},
      {S::kIntroduced, {S::kActive, S::kResolved}},
      {S::kActive, {S::kDamaged, S::kResolved, S::kActive}},
      {S::kDamaged, {S::kActive, S::kResolved}},
      {S::kResolved, {}},
  };
  return kTable.at(from);
}

LifecycleTransitionError::LifecycleTransitionError(LifecycleState from, LifecycleState to)
    : std::invalid_argument(transition_message(from, to)) {}

void validate_transition(LifecycleState from, LifecycleState to) {
  const auto& allowed = valid_transitions(from);
  if (std::find(allowed.begin(), allowed.end(), to) == allowed.end())
    throw LifecycleTransitionError(from, to);
}

// USED and REPAIRED both lead to ACTIVE, so using a damaged prop also ends its damaged state. A
// dormant prop can't be used directly: ACTIVE is not reachable from DORMANT.
std::optional<LifecycleState> target_lifecycle_state(PropEventType type) {
  switch (type) {
    case PropEventType::kIntroduced:
      return S::kIntroduced;
    case PropEventType::kUsed:
      return S::kActive;
    case PropEventType::kDamaged:
      return S::kDamaged;
    case PropEventType::kRepaired:
      return S::kActive;
    case PropEventType::kResolved:
      return S::kResolved;
    case PropEventType::kTransferred:
    case PropEventType::kUpgraded:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vellumor::domain
