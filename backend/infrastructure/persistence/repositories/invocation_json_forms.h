#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "domain/invocation/invocation_records.h"

// The JSON forms of the invocation records that the tables hold and the AI
// session routes send to the user interface. Writers give the full form;
// readers follow the loose rules of stored data (see each reader). Absent
// records are written as {}.
namespace vellumor::persistence {

// {"handler_key", "payload"}.
nlohmann::json continuation_to_dict(const std::optional<domain::ContinuationRef>& continuation);
// Absent for an empty handler key; a payload that is no object reads as {}.
std::optional<domain::ContinuationRef> continuation_from_dict(const nlohmann::json& data);

// {"system", "user"}.
nlohmann::json prompt_to_dict(const domain::Prompt& prompt);

nlohmann::json prompt_snapshot_to_dict(const std::optional<domain::PromptSnapshot>& snapshot);
// Absent when `prompt` is no object or either of its texts is empty; the
// template and draft prompts only when both their texts are non-empty.
std::optional<domain::PromptSnapshot> prompt_snapshot_from_dict(const nlohmann::json& data);

nlohmann::json variable_binding_to_dict(const domain::VariableBinding& binding);
// Empty value_type / scope / stage / render_mode read as their defaults;
// `enabled` is true only when missing or truthy (a stored null is false).
domain::VariableBinding variable_binding_from_dict(const nlohmann::json& data);

nlohmann::json variable_plan_to_dict(const std::optional<domain::VariablePlan>& plan);
// Absent for an empty object (or a non-object); non-object elements are
// dropped from the lists of objects.
std::optional<domain::VariablePlan> variable_plan_from_dict(const nlohmann::json& data);

// {"input_tokens", "output_tokens", "total_tokens"}.
nlohmann::json token_usage_to_dict(const std::optional<domain::TokenUsage>& usage);
// Absent for an empty object; missing or null counts as 0; the total is
// recomputed.
std::optional<domain::TokenUsage> token_usage_from_dict(const nlohmann::json& data);

}  // namespace vellumor::persistence
