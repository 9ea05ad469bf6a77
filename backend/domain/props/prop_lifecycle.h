#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The enumerations of a prop's life, stored and sent as their upper-case texts.
namespace vellumor::domain {

enum class PropCategory { kWeapon, kArtifact, kTool, kConsumable, kToken, kOther };
enum class LifecycleState { kDormant, kIntroduced, kActive, kDamaged, kResolved };
enum class PropEventType {
  kIntroduced,
  kUsed,
  kTransferred,
  kDamaged,
  kRepaired,
  kUpgraded,
  kResolved
};
enum class PropEventSource { kAutoPattern, kAutoLlm, kManual };

std::string_view to_text(PropCategory value);
std::string_view to_text(LifecycleState value);
std::string_view to_text(PropEventType value);
std::string_view to_text(PropEventSource value);
// Each throws std::invalid_argument for a text that is no member.
PropCategory prop_category_from_text(std::string_view text);
LifecycleState lifecycle_state_from_text(std::string_view text);
PropEventType prop_event_type_from_text(std::string_view text);
PropEventSource prop_event_source_from_text(std::string_view text);

// "未登场", "已登场", "使用中", "损毁", "已结局".
std::string_view display_state(LifecycleState state);

// The allowed moves from `from`: DORMANT → INTRODUCED; INTRODUCED → ACTIVE,
// RESOLVED; ACTIVE → DAMAGED, RESOLVED, ACTIVE; DAMAGED → ACTIVE, RESOLVED;
// nothing leaves RESOLVED.
const std::vector<LifecycleState>& valid_transitions(LifecycleState from);

// A move the lifecycle forbids. The prop routes show its message to the
// author, so the wording is fixed.
class LifecycleTransitionError : public std::invalid_argument {
 public:
  // "非法状态转换: DORMANT → ACTIVE，允许: ['INTRODUCED']".
  LifecycleTransitionError(LifecycleState from, LifecycleState to);
};

// Throws LifecycleTransitionError when `to` is not allowed from `from`.
void validate_transition(LifecycleState from, LifecycleState to);

// The state an event moves its prop to; nullopt for TRANSFERRED and UPGRADED.
std::optional<LifecycleState> target_lifecycle_state(PropEventType type);

}  // namespace vellumor::domain
