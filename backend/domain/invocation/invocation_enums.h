#pragma once

#include <string_view>

// The status and policy enumerations of reviewed AI calls. Each member has one
// stored text; reading a text is case-exact and fails for a non-member.
namespace vellumor::domain {

// How much review a call gets.
enum class InvocationPolicy {
  kDirect,                    // "DIRECT": called, accepted by "system" and committed in one pass
  kReviewBeforeCall,          // "REVIEW_BEFORE_CALL": stops before the model call
  kReviewAfterCall,           // "REVIEW_AFTER_CALL": calls, then waits for acceptance
  kFullInteractive,           // "FULL_INTERACTIVE": stops before the call
  kInteractiveWhenAvailable,  // "INTERACTIVE_WHEN_AVAILABLE": handled like DIRECT
  kAutopilotPause,            // "AUTOPILOT_PAUSE": stops before the call
};

// In the order a session passes them.
enum class InvocationSessionStatus {
  kRequested,              // "requested"
  kDefinitionResolved,     // "spec_resolved"
  kContextResolved,        // "context_resolved"
  kVariablesResolved,      // "variables_resolved"
  kPromptCompiled,         // "prompt_compiled"
  kAwaitingPreCallReview,  // "awaiting_pre_call_review"
  kGenerating,             // "generating"
  kAwaitingAcceptance,     // "awaiting_acceptance"
  kAwaitingCommit,         // "awaiting_commit"
  kCommitting,             // "committing"
  kCompleted,              // "completed"
  kBlocked,                // "blocked"
  kFailed,                 // "failed"
  kCancelled,              // "cancelled"
};

enum class InvocationAttemptStatus {
  kPending,    // "pending"
  kRunning,    // "running"
  kSucceeded,  // "succeeded"
  kFailed,     // "failed"
};

// Of a commit and of each of its steps.
enum class AdoptionCommitStatus {
  kPending,    // "pending"
  kRunning,    // "running"
  kSucceeded,  // "succeeded"
  kBlocked,    // "blocked"
  kFailed,     // "failed"
};

std::string_view to_text(InvocationPolicy policy);
std::string_view to_text(InvocationSessionStatus status);
std::string_view to_text(InvocationAttemptStatus status);
std::string_view to_text(AdoptionCommitStatus status);

// Each throws std::invalid_argument (not_a_member_message)
// for a text that is no member.
InvocationPolicy invocation_policy_from_text(std::string_view text);
InvocationSessionStatus invocation_session_status_from_text(std::string_view text);
InvocationAttemptStatus invocation_attempt_status_from_text(std::string_view text);
AdoptionCommitStatus adoption_commit_status_from_text(std::string_view text);

// REVIEW_BEFORE_CALL, FULL_INTERACTIVE and AUTOPILOT_PAUSE.
bool stops_before_call(InvocationPolicy policy);

}  // namespace vellumor::domain
