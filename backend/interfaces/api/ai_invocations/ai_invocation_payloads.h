#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_records.h"
#include "infrastructure/persistence/repositories/sqlite_adoption_repository.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_session_repository.h"

namespace vellumor::application::invocation {
class VariableHubPort;
}

// What the AI session routes answer and store: the per-request repository
// set, the saves of a result, and the four payloads with the next action.
// Other route groups (setup guide, bible setup) answer in the same form.
namespace vellumor::interfaces::ai_invocations {

using Json = nlohmann::ordered_json;

// Fresh repositories over the process's database, one set per request; they
// hold no state of their own.
struct InvocationRepositories {
  InvocationRepositories();

  persistence::DatabaseConnection& db;
  application::invocation::VariableHubPort& variable_hub;
  persistence::SqliteInvocationDefinitionRepository spec;
  persistence::SqliteInvocationSessionRepository session;
  persistence::SqliteInvocationAttemptRepository attempt;
  persistence::SqliteAdoptionRepository adoption;
};

// Saves the session, then the attempt, decision and commit where present,
// as direct writes, so the next request reads them.
void save_invocation_result(InvocationRepositories& repositories,
                            const domain::InvocationResult& result);
// Direct saves of single records, in the order the caller calls them.
void save_session(InvocationRepositories& repositories, const domain::InvocationSession& session);
void save_attempt(InvocationRepositories& repositories, const domain::InvocationAttempt& attempt);
void save_decision(InvocationRepositories& repositories, const domain::AdoptionDecision& decision);

// id, operation, node_key, policy, status, context, metadata, attempts,
// prompt_snapshot, variable_plan, output_bindings — in this order.
Json session_payload(InvocationRepositories& repositories,
                     const domain::InvocationSession& session);
// null for an absent record.
Json attempt_payload(const std::optional<domain::InvocationAttempt>& attempt);
Json decision_payload(const std::optional<domain::AdoptionDecision>& decision);
Json commit_payload(const std::optional<domain::AdoptionCommit>& commit);
// "pre_call_review_required", "acceptance_required", "commit_required",
// "generating", "completed", "blocked", else "none".
std::string next_action(domain::InvocationSessionStatus status);

}  // namespace vellumor::interfaces::ai_invocations
