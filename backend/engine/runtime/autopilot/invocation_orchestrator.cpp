/*
 * Carries one autopilot model call through its session: an intent becomes a request, prepare makes
 * and stores the session, and a second call generates the answer, blocking or streaming. The same
 * InvocationResult travels through both steps and gathers the attempt, decision and commit, so the
 * caller must pass prepare's result on. Depending on status and policy, the second step stops for
 * the author, records a failure, or accepts and commits the answer. Results are saved to the
 * database and, where a publisher is set, the session is also shown in the book's shared record.
 */
#include "engine/runtime/autopilot/invocation_orchestrator.h"

#include <stdexcept>
#include <utility>

#include "application/ai/invocation/ai_invocation_gateway.h"
#include "application/ai/invocation/autopilot/autopilot_continuations.h"
#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/invocation/continuation_registry.h"
#include "application/ai/invocation/invocation_definition_service.h"
#include "application/ai/invocation/prompt_assembler.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_session_repository.h"

namespace vellumor::engine::autopilot {
namespace {

using domain::InvocationPolicy;
using domain::InvocationSessionStatus;
using pipeline::AutopilotInvocationIntent;
using pipeline::AutopilotInvocationOutcome;
using Json = nlohmann::ordered_json;

std::shared_ptr<domain::LLMService> required_llm(std::shared_ptr<domain::LLMService> llm) {
  // Checked while Parts is being initialised, before the gateway takes the raw pointer, so a
  // missing service fails construction rather than the first call.
  if (!llm) throw std::invalid_argument("autopilot invocation orchestrator requires llm_service");
  return llm;
}

// Null and {} both mean "no config given" and yield nullopt, which is distinct from a config
// filled with defaults. A null max_tokens, temperature or response_format leaves that field's
// default in place. A value of the wrong JSON type throws from get.
std::optional<domain::GenerationConfig> config_of(const Json& config) {
  if (config.is_null() || (config.is_object() && config.empty())) return std::nullopt;
  if (!config.is_object())
    throw std::invalid_argument("autopilot invocation config must be an object");
  domain::GenerationConfig result;
  for (const auto& [key, value] : config.items()) {
    if (key == "model") {
      result.model = value.is_null() ? "" : value.get<std::string>();
    } else if (key == "max_tokens") {
      if (!value.is_null()) result.max_tokens = value.get<int>();
    } else if (key == "temperature") {
      if (!value.is_null()) result.temperature = value.get<double>();
    } else if (key == "response_format") {
      if (!value.is_null()) result.response_format = value;
    } else {
      // Unknown keys are refused, so a misspelt "max_token" raises an error instead of being
      // dropped while the call runs with the default limit.
      throw std::invalid_argument("unknown generation config field: " + key);
    }
  }
  // Construction checks the ranges.
  return domain::GenerationConfig(result.model, result.max_tokens, result.temperature,
                                  result.response_format);
}

// Receives a failed attempt from the attempt service (the record has no
// empty state of its own: it always carries its snapshot).
domain::InvocationAttempt blank_attempt(const domain::InvocationResult& prepared) {
  // The empty id is the marker the callers test later: while it stays empty, the attempt service
  // has not filled this record in. Needs a prepared result with a prompt snapshot, which is
  // dereferenced here.
  return domain::InvocationAttempt{.id = "",
                                   .session_id = prepared.session.id,
                                   .status = domain::InvocationAttemptStatus::kPending,
                                   .prompt_snapshot = *prepared.prompt_snapshot,
                                   .content = "",
                                   .token_usage = std::nullopt,
                                   .error = ""};
}

// In these two states the model must not be called yet. Both generating methods test this first
// and return without saving, because prepare has already recorded the session as it stands.
bool waits_before_call(InvocationSessionStatus status) {
  return status == InvocationSessionStatus::kAwaitingPreCallReview ||
         status == InvocationSessionStatus::kBlocked;
}

Json session_record(const domain::InvocationSession& session) {
  return Json{{"id", session.id},
              {"operation", session.operation},
              {"node_key", session.node_key},
              {"policy", domain::to_text(session.policy)},
              {"status", domain::to_text(session.status)},
              {"context", session.context},
              {"metadata", session.metadata},
              {"attempts", session.attempts}};
}

// The "session", "attempt" and "commit" parts are read by name in the invocation gate, which looks
// up the policy and error texts there, so renaming a key changes how failures are reported. A part
// that does not exist yet stays present as null, which the gate reads as empty text.
Json payload_of(const domain::InvocationResult& result) {
  Json payload{{"session", session_record(result.session)},
               {"attempt", nullptr},
               {"decision", nullptr},
               {"commit", nullptr},
               {"prompt_snapshot", nullptr},
               {"variable_plan", nullptr}};
  if (result.attempt) {
    payload["attempt"] = Json{{"id", result.attempt->id},
                              {"session_id", result.attempt->session_id},
                              {"status", domain::to_text(result.attempt->status)},
                              {"content", result.attempt->content},
                              {"error", result.attempt->error}};
  }
  if (result.decision) {
    payload["decision"] = Json{{"id", result.decision->id},
                               {"attempt_id", result.decision->attempt_id},
                               {"decision", result.decision->decision},
                               {"accepted_content", result.decision->accepted_content},
                               {"accepted_by", result.decision->accepted_by},
                               {"metadata", result.decision->metadata}};
  }
  if (result.commit) {
    // Built on its own first, because the steps are moved into the commit object below; a commit
    // without steps gives an empty array rather than null.
    Json steps = Json::array();
    for (const auto& step : result.commit->steps) {
      steps.push_back(Json{{"name", step.name},
                           {"status", domain::to_text(step.status)},
                           {"result", step.result},
                           {"error", step.error}});
    }
    payload["commit"] = Json{{"id", result.commit->id},
                             {"status", domain::to_text(result.commit->status)},
                             {"result", result.commit->result},
                             {"error", result.commit->error},
                             {"steps", std::move(steps)}};
  }
  if (result.prompt_snapshot)
    payload["prompt_snapshot"] = persistence::prompt_snapshot_to_dict(result.prompt_snapshot);
  if (result.variable_plan)
    payload["variable_plan"] = persistence::variable_plan_to_dict(result.variable_plan);
  return payload;
}

// Reads the session's status at the moment of the call, so any status update has to come first.
// next_action and pause_reason are the caller's words and are not derived from the result.
AutopilotInvocationOutcome outcome_of(const domain::InvocationResult& result,
                                      std::string next_action, std::string pause_reason) {
  AutopilotInvocationOutcome outcome;
  outcome.session_id = result.session.id;
  outcome.status = std::string(domain::to_text(result.session.status));
  outcome.next_action = std::move(next_action);
  outcome.attempt_id = result.attempt ? result.attempt->id : "";
  outcome.node_key = result.session.node_key;
  outcome.operation = result.session.operation;
  outcome.autopilot_pause_reason = std::move(pause_reason);
  // While the author still has to accept the answer, accepted_content stays empty even if a
  // decision exists, so a caller cannot take up text that is not yet approved.
  if (result.decision && result.session.status != InvocationSessionStatus::kAwaitingAcceptance) {
    outcome.accepted_content = result.decision->accepted_content;
  }
  outcome.payload = payload_of(result);
  return outcome;
}

}  // namespace

// Without a policy hint the request pauses for the author; a caller that wants the call to run
// unattended has to say so, as the helper invoker does with kDirect.
domain::InvocationRequest build_invocation_request(const AutopilotInvocationIntent& intent) {
  domain::InvocationRequest request;
  request.operation = intent.operation;
  request.node_key = intent.node_key;
  request.variables = domain::JsonMap(intent.explicit_variables);
  request.context = domain::JsonMap(intent.context);
  request.policy = intent.policy_hint.value_or(InvocationPolicy::kAutopilotPause);
  if (!intent.continuation_handler_key.empty()) {
    request.continuation =
        domain::ContinuationRef{intent.continuation_handler_key, domain::JsonMap::object()};
  }
  // Metadata that is not an object is replaced by an empty one, since the keyed writes below need
  // an object.
  request.metadata =
      domain::JsonMap(intent.metadata.is_object() ? intent.metadata : Json::object());
  // Written after the intent's own metadata is copied, so these two win over entries of the same
  // name: metadata {"stage": "a"} with intent.stage "b" ends up as "b".
  request.metadata["novel_id"] = intent.novel_id;
  request.metadata["stage"] = intent.stage;
  // prepare comes through here, so a malformed config throws before the gateway is asked to make a
  // session.
  request.config = config_of(intent.config);
  return request;
}

// Member order matters: members are initialised in the order they are declared, and the later ones
// hold references or pointers to the earlier ones. The gateway points at definitions, assembler,
// hub and llm and therefore comes last. For the same reason a Parts object must stay where it was
// built, which the unique_ptr in the orchestrator ensures.
struct InvocationOrchestrator::Parts {
  explicit Parts(OrchestratorSetup setup)
      : llm(required_llm(std::move(setup.llm_service))),
        db(setup.database ? *setup.database : persistence::get_database()),
        hub(setup.hub ? *setup.hub : application::invocation::variable_hub_port()),
        publisher(std::move(setup.publisher)),
        definitions_repo(db),
        definitions(definitions_repo),
        assembler(hub, setup.registry),
        gateway({.definition_service = &definitions,
                 .hub = &hub,
                 .prompt_assembler = &assembler,
                 .llm_service = llm.get(),
                 .commit_service = setup.commits}) {}

  void save(const domain::InvocationResult& result) {
    persistence::save_invocation_result(db, result);
  }

  void publish(const std::string& novel_id, const domain::InvocationSession& session) {
    // Having no publisher is a normal setup, used for helper calls, and without a novel id there
    // is no record to write to.
    if (!publisher || novel_id.empty()) return;
    publisher->publish(novel_id,
                       runtime::Json(application::invocation::autopilot_session_members(session)));
  }

  // Saves before publishing, so the shared record does not name a session state that the database
  // has yet to receive. If the save throws, nothing is published.
  void record(const AutopilotInvocationIntent& intent, const domain::InvocationResult& result) {
    save(result);
    publish(intent.novel_id, result.session);
  }

  // A failed call is stored and shown before its error passes on, so the
  // author can retry it from the panel.
  [[noreturn]] void record_failure(const AutopilotInvocationIntent& intent,
                                   domain::InvocationResult& result) {
    // A session that is already cancelled or failed keeps that status, so the author's
    // cancellation is not turned into a failure.
    if (result.session.status != InvocationSessionStatus::kCancelled &&
        result.session.status != InvocationSessionStatus::kFailed) {
      gateway.session_service().update_status(result.session, InvocationSessionStatus::kFailed);
    }
    record(intent, result);
    // Rethrows the exception being handled, so this method may be called from inside a catch block
    // only; elsewhere the bare throw would terminate the process.
    throw;
  }

  // Needs a result with an attempt in it. The decision is stored on the result before the commit
  // starts, so if the commit throws, record_failure still saves what was accepted. The policy's
  // text goes into the decision's metadata as the reason no person was asked.
  void accept_and_commit(domain::InvocationResult& result) {
    const std::string policy(domain::to_text(result.session.policy));
    result.decision =
        gateway.adoption_service().accept(result.session, *result.attempt, "system", false, false,
                                          false, domain::JsonMap{{"auto_accept_policy", policy}});
    result.commit = gateway.commit_service().commit(result.session, *result.decision);
  }

  AutopilotInvocationOutcome finish_success(const AutopilotInvocationIntent& intent,
                                            domain::InvocationResult& result) {
    // A commit that throws is recorded as a failed session and the error passes on; a commit that
    // returns with a bad status takes the normal way out, and that status becomes next_action.
    try {
      accept_and_commit(result);
    } catch (...) {
      record_failure(intent, result);
    }
    record(intent, result);
    const std::string next =
        result.commit ? std::string(domain::to_text(result.commit->status)) : "failed";
    return outcome_of(result, next, "");
  }

  // Shared ownership keeps the service alive for the gateway, which is given just the raw pointer.
  std::shared_ptr<domain::LLMService> llm;
  persistence::DatabaseConnection& db;
  application::invocation::VariableHubPort& hub;
  std::optional<runtime::AutopilotSessionPublisher> publisher;
  persistence::SqliteInvocationDefinitionRepository definitions_repo;
  application::invocation::InvocationDefinitionService definitions;
  application::invocation::LibraryPromptAssembler assembler;
  application::invocation::AIInvocationGateway gateway;
};

InvocationOrchestrator::InvocationOrchestrator(OrchestratorSetup setup)
    : parts_(std::make_unique<Parts>(std::move(setup))) {
  // Runs for each orchestrator that is built, always on the same process registry, so the handlers
  // are in place before an intent can name one.
  application::invocation::register_autopilot_continuations(
      application::invocation::continuation_registry());
}

InvocationOrchestrator::~InvocationOrchestrator() = default;

// The session is stored and published before any model call, so it can be seen while the call runs
// or while it waits for the author. An error from the gateway leaves nothing recorded here.
domain::InvocationResult InvocationOrchestrator::prepare(const AutopilotInvocationIntent& intent) {
  domain::InvocationResult result = parts_->gateway.prepare(build_invocation_request(intent));
  parts_->record(intent, result);
  return result;
}

AutopilotInvocationOutcome InvocationOrchestrator::complete_prepared(
    const AutopilotInvocationIntent& intent, domain::InvocationResult& prepared) {
  if (waits_before_call(prepared.session.status))
    return outcome_of(prepared, "", "awaiting_ai_review");
  // Parsed again from the intent, since the prepared result is not asked for it; the streaming
  // method takes a ready config from its caller instead.
  const std::optional<domain::GenerationConfig> config = config_of(intent.config);
  std::optional<domain::InvocationAttempt> failed;
  try {
    // emplace returns a reference to the new record, and its address lets the attempt service
    // report a failed attempt even when it throws and so returns nothing.
    prepared.attempt = parts_->gateway.attempt_service().generate(
        prepared.session, *prepared.prompt_snapshot, config,
        &failed.emplace(blank_attempt(prepared)));
  } catch (...) {
    // An id means the service got as far as creating the attempt; it is then attached so that its
    // error text is saved too. With an empty id there was no attempt, and the blank record is left
    // out.
    if (failed && !failed->id.empty()) prepared.attempt = failed;
    parts_->record_failure(intent, prepared);
  }
  // Reached when the service returns an unsuccessful attempt instead of throwing. This path
  // reports through the outcome, so callers have to check the status as well as catch exceptions.
  if (prepared.attempt->status != domain::InvocationAttemptStatus::kSucceeded) {
    if (prepared.session.status != InvocationSessionStatus::kCancelled) {
      parts_->gateway.session_service().update_status(prepared.session,
                                                      InvocationSessionStatus::kFailed);
    }
    parts_->record(intent, prepared);
    return outcome_of(prepared, "failed", "ai_invocation_retry_required");
  }
  // The answer exists but has no decision yet: the session is parked for the author and the commit
  // is left undone. Status is updated before recording, so the stored and published session both
  // show the wait.
  if (prepared.session.policy == InvocationPolicy::kReviewAfterCall) {
    parts_->gateway.session_service().update_status(prepared.session,
                                                    InvocationSessionStatus::kAwaitingAcceptance);
    parts_->record(intent, prepared);
    return outcome_of(prepared, "acceptance_required", "awaiting_ai_review");
  }
  return parts_->finish_success(intent, prepared);
}

AutopilotInvocationOutcome InvocationOrchestrator::generate_prepared_streaming(
    const AutopilotInvocationIntent& intent, domain::InvocationResult& prepared,
    const domain::GenerationConfig& config, const pipeline::InvocationChunkCallback& on_chunk) {
  if (waits_before_call(prepared.session.status))
    return outcome_of(prepared, "", "awaiting_ai_review");
  std::optional<domain::InvocationAttempt> failed;
  try {
    failed.emplace(blank_attempt(prepared));
    prepared.attempt = parts_->gateway.attempt_service().generate_streaming(
        prepared.session, *prepared.prompt_snapshot, config,
        [&on_chunk](std::string_view chunk, const std::string& accumulated) {
          // With no callback given, each chunk answers true, the same as a callback that always
          // returns true.
          return !on_chunk || on_chunk(chunk, accumulated);
        },
        {}, &*failed);
  } catch (...) {
    if (failed && !failed->id.empty()) prepared.attempt = failed;
    parts_->record_failure(intent, prepared);
  }
  if (prepared.session.policy == InvocationPolicy::kReviewAfterCall) {
    parts_->gateway.session_service().update_status(prepared.session,
                                                    InvocationSessionStatus::kAwaitingAcceptance);
    parts_->record(intent, prepared);
    return outcome_of(prepared, "acceptance_required", "");
  }
  if (prepared.attempt->status != domain::InvocationAttemptStatus::kSucceeded) {
    // Taken before the update below. A cancelled session keeps its status and yields next_action
    // "cancelled"; any other is marked failed and yields "failed".
    const bool cancelled = prepared.session.status == InvocationSessionStatus::kCancelled;
    if (!cancelled)
      parts_->gateway.session_service().update_status(prepared.session,
                                                      InvocationSessionStatus::kFailed);
    parts_->record(intent, prepared);
    return outcome_of(prepared, cancelled ? "cancelled" : "failed", "");
  }
  return parts_->finish_success(intent, prepared);
}

}  // namespace vellumor::engine::autopilot
