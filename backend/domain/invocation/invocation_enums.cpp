/*
 * Converts the four enumerations to their stored texts and back. Each has one table of value and
 * text pairs, which both directions search through the shared enum_to_text and enum_from_text
 * helpers, so writing and reading cannot drift apart. A new enumerator needs a row in its table,
 * and a changed text no longer matches values stored under the old one.
 */
#include "domain/invocation/invocation_enums.h"

#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

constexpr EnumText<InvocationPolicy> kPolicies[] = {
    {InvocationPolicy::kDirect, "DIRECT"},
    {InvocationPolicy::kReviewBeforeCall, "REVIEW_BEFORE_CALL"},
    {InvocationPolicy::kReviewAfterCall, "REVIEW_AFTER_CALL"},
    {InvocationPolicy::kFullInteractive, "FULL_INTERACTIVE"},
    {InvocationPolicy::kInteractiveWhenAvailable, "INTERACTIVE_WHEN_AVAILABLE"},
    {InvocationPolicy::kAutopilotPause, "AUTOPILOT_PAUSE"},
};

// The stored text need not follow the enumerator's name: kDefinitionResolved is "spec_resolved",
// and renaming the one must leave the other alone.
constexpr EnumText<InvocationSessionStatus> kSessionStatuses[] = {
    {InvocationSessionStatus::kRequested, "requested"},
    {InvocationSessionStatus::kDefinitionResolved, "spec_resolved"},
    {InvocationSessionStatus::kContextResolved, "context_resolved"},
    {InvocationSessionStatus::kVariablesResolved, "variables_resolved"},
    {InvocationSessionStatus::kPromptCompiled, "prompt_compiled"},
    {InvocationSessionStatus::kAwaitingPreCallReview, "awaiting_pre_call_review"},
    {InvocationSessionStatus::kGenerating, "generating"},
    {InvocationSessionStatus::kAwaitingAcceptance, "awaiting_acceptance"},
    {InvocationSessionStatus::kAwaitingCommit, "awaiting_commit"},
    {InvocationSessionStatus::kCommitting, "committing"},
    {InvocationSessionStatus::kCompleted, "completed"},
    {InvocationSessionStatus::kBlocked, "blocked"},
    {InvocationSessionStatus::kFailed, "failed"},
    {InvocationSessionStatus::kCancelled, "cancelled"},
};

constexpr EnumText<InvocationAttemptStatus> kAttemptStatuses[] = {
    {InvocationAttemptStatus::kPending, "pending"},
    {InvocationAttemptStatus::kRunning, "running"},
    {InvocationAttemptStatus::kSucceeded, "succeeded"},
    {InvocationAttemptStatus::kFailed, "failed"},
};

// Shares four texts with the attempt table but adds "blocked", which is no member there, so a text
// must be read with the function of its own enumeration.
constexpr EnumText<AdoptionCommitStatus> kCommitStatuses[] = {
    {AdoptionCommitStatus::kPending, "pending"},     {AdoptionCommitStatus::kRunning, "running"},
    {AdoptionCommitStatus::kSucceeded, "succeeded"}, {AdoptionCommitStatus::kBlocked, "blocked"},
    {AdoptionCommitStatus::kFailed, "failed"},
};

}  // namespace

std::string_view to_text(InvocationPolicy policy) { return enum_to_text(kPolicies, policy); }
std::string_view to_text(InvocationSessionStatus status) {
  return enum_to_text(kSessionStatuses, status);
}
std::string_view to_text(InvocationAttemptStatus status) {
  return enum_to_text(kAttemptStatuses, status);
}
std::string_view to_text(AdoptionCommitStatus status) {
  return enum_to_text(kCommitStatuses, status);
}

// The policy texts are upper case, unlike the status texts, so "DIRECT" is found and "direct" is
// refused.
InvocationPolicy invocation_policy_from_text(std::string_view text) {
  return enum_from_text(kPolicies, text, "InvocationPolicy");
}
InvocationSessionStatus invocation_session_status_from_text(std::string_view text) {
  return enum_from_text(kSessionStatuses, text, "InvocationSessionStatus");
}
InvocationAttemptStatus invocation_attempt_status_from_text(std::string_view text) {
  return enum_from_text(kAttemptStatuses, text, "InvocationAttemptStatus");
}
AdoptionCommitStatus adoption_commit_status_from_text(std::string_view text) {
  return enum_from_text(kCommitStatuses, text, "AdoptionCommitStatus");
}

// Policies not listed answer false, including a newly added one until it is named here.
// kReviewAfterCall is left out because its wait comes after the model call.
bool stops_before_call(InvocationPolicy policy) {
  return policy == InvocationPolicy::kReviewBeforeCall ||
         policy == InvocationPolicy::kFullInteractive ||
         policy == InvocationPolicy::kAutopilotPause;
}

}  // namespace vellumor::domain
