#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/runtime/runtime_json.h"

// What the autopilot waits for, read from a status map: the review gate the
// user interface shows (its type, what the artifact is, the action it offers).
namespace vellumor::runtime {

// The invocation-session statuses that hold the autopilot.
inline constexpr const char* INVOCATION_WAITING_STATUSES[] = {
    "generating", "awaiting_commit", "awaiting_acceptance", "awaiting_pre_call_review"};
inline constexpr const char* INVOCATION_FAILED_STATUSES[] = {"failed", "blocked", "cancelled"};

bool is_waiting_invocation_status(std::string_view status);
bool is_failed_invocation_status(std::string_view status);
// Waiting or failed.
bool is_pending_invocation_status(std::string_view status);

// True when the stage, trimmed and lower-cased, is "reviewing" or
// "paused_for_review".
bool stage_needs_human_review(const Json& stage);

// The gate type of an AI call: "macro_plan", "act_plan", "chapter_review",
// "ai_invocation" or "manual_review" (both arguments trimmed).
std::string review_type_for_operation(std::string_view operation,
                                      std::string_view writing_substep = {});

// The review gate of the status map, or nullopt when nothing is to be
// reviewed. Keys appear in a fixed order.
std::optional<Json> review_gate_from_status(const Json& status);

// `status` with `review_gate` set to its gate, or removed when none applies.
Json with_review_gate(Json status);

// Why the autopilot may not resume from `status` (a gate that cannot resume,
// or an AI call still pending); nullopt when it may. A null status: nullopt.
std::optional<std::string> resume_block_reason_from_status(const Json& status);

}  // namespace vellumor::runtime
