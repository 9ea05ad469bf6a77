/*
 * Turns stored invocation records into the JSON that the session routes answer, and sets up the
 * repositories those records are read from and saved through. A session reply combines the record
 * with output bindings loaded through the repositories while the reply is built; the attempt,
 * decision and commit replies come from their record alone. A session marked as trimmed takes a
 * separate path that answers what was kept of its snapshot. The single-record saves each hold a
 * write bypass for the length of the call.
 */
#include "interfaces/api/ai_invocations/ai_invocation_payloads.h"

#include <map>
#include <set>

#include "application/ai/invocation/output_bindings.h"
#include "application/ai/invocation/session_drafts.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "infrastructure/persistence/repositories/invocation_retention.h"

namespace vellumor::interfaces::ai_invocations {
namespace {

namespace invocation = application::invocation;
using domain::InvocationSessionStatus;

// Output variables that a continuation derives after adoption rather than
// reading them from the model's text; the review panel shows them as such.
const std::map<std::string, std::set<std::string>>& continuation_preview_keys() {
  // Keyed by operation, each entry listing variable keys. Built once on first use and shared by
  // reference afterwards, so callers must not expect a copy.
  static const std::map<std::string, std::set<std::string>> kKeys = {
      {"setup.plot_outline",
       {"plot.stage_plan", "plot.core_conflict", "plot.expected_ending",
        "plot.main_story_overview"}},
      {"setup.main_plot_options", {"plot.main_options_json"}},
      {"bible.setup.worldbuilding",
       {"worldbuilding.culture", "worldbuilding.society", "worldbuilding.geography",
        "worldbuilding.core_rules", "worldbuilding.daily_life"}},
      {"bible.setup.characters", {"characters.protagonist"}},
  };
  return kKeys;
}

// Loads the session's output bindings, drops the disabled ones, fills in a missing preview source
// and converts the rest through the variable hub.
Json output_binding_payloads(InvocationRepositories& repositories,
                             const domain::InvocationSession& session) {
  Json payloads = Json::array();
  std::vector<domain::VariableBinding> bindings;
  try {
    bindings = invocation::load_session_output_bindings(repositories.variable_hub, repositories.db,
                                                        session);
  } catch (const std::exception& error) {
    VLOG_WARN(logging::get_logger("interfaces.ai_invocations"), "读取输出绑定失败: session={} {}",
              session.id, vellumor::text::error_text(error));
    // Still empty here, since the load comes before the loop. Answering an empty list lets the
    // rest of the session reply go out when only the bindings cannot be read.
    return payloads;
  }
  const auto& table = continuation_preview_keys();
  const auto listed = table.find(session.operation);
  for (auto& binding : bindings) {
    if (!binding.enabled) continue;
    // A source already set on the binding wins over the table. For "setup.main_plot_options", a
    // binding of "plot.main_options_json" with no source becomes "continuation"; the same key
    // under an operation that does not list it stays empty. The end() check has to precede the use
    // of `listed`.
    if (binding.preview_source.empty() && listed != table.end() &&
        listed->second.count(binding.variable_key)) {
      // Changes the local copy only; nothing is saved here.
      binding.preview_source = "continuation";
    }
    payloads.push_back(invocation::binding_to_metadata(repositories.variable_hub, binding));
  }
  return payloads;
}

}  // namespace

// Members are initialised in the order the struct declares them, so `db` must stay declared ahead
// of the repositories that are built from it.
InvocationRepositories::InvocationRepositories()
    : db(persistence::get_database()),
      variable_hub(invocation::variable_hub_port()),
      spec(db),
      session(db),
      attempt(db),
      adoption(db) {}

void save_invocation_result(InvocationRepositories& repositories,
                            const domain::InvocationResult& result) {
  persistence::save_invocation_result(repositories.db, result);
}

void save_session(InvocationRepositories& repositories, const domain::InvocationSession& session) {
  // Has to be a named object: it then lives until the function returns and covers the save,
  // whereas an unnamed temporary would be gone before it.
  persistence::SqliteWritesBypass direct;
  repositories.session.save(session);
}

void save_attempt(InvocationRepositories& repositories, const domain::InvocationAttempt& attempt) {
  persistence::SqliteWritesBypass direct;
  repositories.attempt.save(attempt);
}

void save_decision(InvocationRepositories& repositories, const domain::AdoptionDecision& decision) {
  persistence::SqliteWritesBypass direct;
  repositories.adoption.save_decision(decision);
}

Json session_payload(InvocationRepositories& repositories,
                     const domain::InvocationSession& session) {
  // Json keeps insertion order, so moving an assignment below changes the key order of the reply.
  Json payload = Json::object();
  payload["id"] = session.id;
  payload["operation"] = session.operation;
  payload["node_key"] = session.node_key;
  payload["policy"] = domain::to_text(session.policy);
  payload["status"] = domain::to_text(session.status);
  payload["context"] = Json(session.context);
  payload["metadata"] = Json(session.metadata);
  payload["attempts"] = session.attempts;
  if (session.trimmed_snapshots) {
    // The figures and hashes that were kept, and in the diagnostics the
    // panel shows, that the full snapshot was not.
    for (const char* part : {"prompt_snapshot", "variable_plan"}) {
      // A part that was not kept falls back to an empty object, so both keys are present in the
      // reply either way.
      Json kept = Json(session.trimmed_snapshots->value(part, domain::JsonMap::object()));
      if (!kept.is_object()) kept = Json::object();
      // Looking up a missing key on a non-const object inserts null, which is no array, so absent
      // and malformed diagnostics are both replaced by an empty list. Kept diagnostics of ["a"]
      // become "a" followed by the notice.
      if (!kept["diagnostics"].is_array()) kept["diagnostics"] = Json::array();
      kept["diagnostics"].push_back(persistence::kSnapshotNotKept);
      payload[part] = std::move(kept);
    }
  } else {
    payload["prompt_snapshot"] =
        Json(persistence::prompt_snapshot_to_dict(session.prompt_snapshot));
    payload["variable_plan"] = Json(persistence::variable_plan_to_dict(session.variable_plan));
  }
  // Loaded for trimmed sessions too, so these bindings are read now and not taken from the kept
  // snapshot.
  payload["output_bindings"] = output_binding_payloads(repositories, session);
  return payload;
}

Json attempt_payload(const std::optional<domain::InvocationAttempt>& attempt) {
  // Becomes JSON null, so the reply can carry the key even when there is no attempt yet.
  if (!attempt) return nullptr;
  Json payload = Json::object();
  payload["id"] = attempt->id;
  payload["session_id"] = attempt->session_id;
  payload["status"] = domain::to_text(attempt->status);
  payload["content"] = attempt->content;
  payload["error"] = attempt->error;
  return payload;
}

Json decision_payload(const std::optional<domain::AdoptionDecision>& decision) {
  if (!decision) return nullptr;
  Json payload = Json::object();
  payload["id"] = decision->id;
  payload["session_id"] = decision->session_id;
  payload["attempt_id"] = decision->attempt_id;
  payload["decision"] = decision->decision;
  payload["accept_content"] = decision->accept_content;
  payload["commit_prompt_version"] = decision->commit_prompt_version;
  payload["commit_variable_outputs"] = decision->commit_variable_outputs;
  payload["commit_variable_bindings"] = decision->commit_variable_bindings;
  return payload;
}

Json commit_payload(const std::optional<domain::AdoptionCommit>& commit) {
  if (!commit) return nullptr;
  Json steps = Json::array();
  for (const auto& step : commit->steps) {
    Json entry = Json::object();
    entry["name"] = step.name;
    entry["status"] = domain::to_text(step.status);
    // A result that is not an object is answered as {}, so clients can read its fields without
    // testing the type first; the commit's own result below follows the same rule.
    entry["result"] = step.result.is_object() ? Json(step.result) : Json::object();
    entry["error"] = step.error;
    steps.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["id"] = commit->id;
  payload["session_id"] = commit->session_id;
  payload["decision_id"] = commit->decision_id;
  payload["status"] = domain::to_text(commit->status);
  payload["steps"] = std::move(steps);
  payload["result"] = commit->result.is_object() ? Json(commit->result) : Json::object();
  payload["error"] = commit->error;
  return payload;
}

std::string next_action(InvocationSessionStatus status) {
  switch (status) {
    case InvocationSessionStatus::kAwaitingPreCallReview:
      return "pre_call_review_required";
    case InvocationSessionStatus::kAwaitingAcceptance:
      return "acceptance_required";
    case InvocationSessionStatus::kAwaitingCommit:
      return "commit_required";
    case InvocationSessionStatus::kGenerating:
      return "generating";
    case InvocationSessionStatus::kCompleted:
      return "completed";
    case InvocationSessionStatus::kBlocked:
      return "blocked";
    // Statuses without a case, such as kVariablesResolved and kPromptCompiled, answer "none". A
    // status added to the enum lands here too, without a compiler warning about a missing case.
    default:
      return "none";
  }
}

}  // namespace vellumor::interfaces::ai_invocations
