/*
 * Converts node statuses to their stored text and back through one shared table, so the two
 * directions cannot drift apart.
 */
#include "domain/workflow/node_result.h"

#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

// Holds one row for each NodeStatus enumerator; a new one needs its row here. Respelling a text
// leaves values already stored unmatched.
constexpr EnumText<NodeStatus> kNodeStatusTexts[] = {
    {NodeStatus::kIdle, "idle"},           {NodeStatus::kPending, "pending"},
    {NodeStatus::kRunning, "running"},     {NodeStatus::kSuccess, "success"},
    {NodeStatus::kWarning, "warning"},     {NodeStatus::kError, "error"},
    {NodeStatus::kBypassed, "bypassed"},   {NodeStatus::kDisabled, "disabled"},
    {NodeStatus::kCompleted, "completed"},
};

}  // namespace

std::string_view to_text(NodeStatus status) { return enum_to_text(kNodeStatusTexts, status); }

NodeStatus node_status_from_text(std::string_view text) {
  return enum_from_text(kNodeStatusTexts, text, "NodeStatus");
}

}  // namespace vellumor::domain
