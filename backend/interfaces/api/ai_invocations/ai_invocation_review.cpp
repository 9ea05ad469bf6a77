// The routes that look at and edit a session before its call: read (with
// live variables), draft preview and save, and variable updates.

#include <map>

#include "application/ai/invocation/binding_rules.h"
#include "application/ai/invocation/context_key.h"
#include "application/ai/invocation/prompt_assembler.h"
#include "application/ai/invocation/session_drafts.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "application/ai/variables/variable_literal.h"
#include "common/text/whole_message.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "interfaces/api/ai_invocations/ai_invocation_handlers.h"
#include "interfaces/api/ai_invocations/autopilot_publication.h"
#include "interfaces/api/ai_invocations/session_locks.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::ai_invocations {
namespace {

namespace invocation = application::invocation;
using domain::InvocationSessionStatus;
using domain::JsonMap;

// A missing key, null and a value that is not a string all give nullopt, while "" gives an empty
// string. Callers rely on the difference: nullopt means no text was sent, "" means an empty text
// was.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Syncs the draft's declared bindings and re-resolves the plan (both in
// memory), then renders the draft; refusals of the draft are answered 400.
domain::PromptSnapshot render_requested_draft(InvocationRepositories& repositories,
                                              invocation::LibraryPromptAssembler& assembler,
                                              domain::InvocationSession& session,
                                              const Json& body) {
  const std::string system_template = text_member(body, "system_template");
  const std::optional<std::string> user_template = optional_text(body, "user_template");
  // Without a definition the sync and the resolve are skipped, and the draft is rendered against
  // the plan the session already has.
  if (const auto definition = repositories.spec.get(session.operation, session.node_key)) {
    std::string effective_user = user_template.value_or("");
    // With no user template in the body, the sync works on the user text of the snapshot's
    // template prompt, so the variables declared there are still considered. An empty template
    // that was sent is used as it is.
    if (!user_template && session.prompt_snapshot && session.prompt_snapshot->template_prompt) {
      effective_user = session.prompt_snapshot->template_prompt->user();
    }
    // Comes before the resolve so that the bindings collected below include those the draft
    // declares.
    invocation::sync_prompt_declared_input_bindings(repositories.variable_hub, session, *definition,
                                                    system_template, effective_user);
    session.variable_plan = repositories.variable_hub.resolve(
        *definition, JsonMap::object(), session.context,
        invocation::session_input_bindings(repositories.variable_hub, session, *definition));
  }
  try {
    // Gets the original optional and not `effective_user`, so the renderer can still tell that no
    // user template was sent.
    return invocation::render_prompt_draft(repositories.variable_hub, assembler.engine(), session,
                                           system_template, user_template);
  } catch (const std::invalid_argument& error) {
    // The prompt's own refusals are worded for the author already.
    throw http::HttpError(400, vellumor::text::error_text(error));
  }
}

// Derives the status from the plan alone, so it must run after the plan has been resolved again. A
// plan that is not ok gives kBlocked; an ok plan, or none at all, gives kAwaitingPreCallReview.
InvocationSessionStatus review_status(const domain::InvocationSession& session) {
  return session.variable_plan && !session.variable_plan->ok()
             ? InvocationSessionStatus::kBlocked
             : InvocationSessionStatus::kAwaitingPreCallReview;
}

// The statuses in which update_variables accepts new values; it refuses the others with
// kVariablesNotEditable before anything is written.
bool variables_editable(InvocationSessionStatus status) {
  return status == InvocationSessionStatus::kBlocked ||
         status == InvocationSessionStatus::kAwaitingPreCallReview ||
         status == InvocationSessionStatus::kVariablesResolved ||
         status == InvocationSessionStatus::kPromptCompiled;
}

// An alias match wins over a variable key match: if "plot" is the alias of one binding and the key
// of another, the first is returned. Among bindings sharing a key, the earliest in `enabled` is
// taken. The pointer refers into the containers passed in, so they must outlive it and stay
// unchanged.
const domain::VariableBinding* find_binding(
    const std::map<std::string, domain::VariableBinding>& by_alias,
    const std::vector<domain::VariableBinding>& enabled, const std::string& name) {
  if (const auto found = by_alias.find(name); found != by_alias.end()) return &found->second;
  for (const auto& binding : enabled) {
    if (binding.variable_key == name) return &binding;
  }
  return nullptr;
}

}  // namespace

// Takes no session lock, unlike save_prompt_draft and update_variables.
Json read_session(const std::string& session_id) {
  InvocationRepositories repositories;
  domain::InvocationSession session =
      load_session_or_404(repositories, session_id, /*only_to_read=*/true);
  // A session that kept only its figures and hashes answers those: a plan
  // resolved now would pass for the one its call used.
  if (!session.trimmed_snapshots) {
    invocation::LibraryPromptAssembler assembler(repositories.variable_hub);
    // A new rendering is requested only while the session is blocked or awaiting review; for a
    // completed one, say, the flag is false.
    const bool rerender = session.status == InvocationSessionStatus::kAwaitingPreCallReview ||
                          session.status == InvocationSessionStatus::kBlocked;
    invocation::refresh_session_variables_from_hub(repositories.db, assembler, session, rerender);
  }

  std::optional<domain::InvocationAttempt> attempt;
  std::optional<domain::AdoptionDecision> decision;
  std::optional<domain::AdoptionCommit> commit;
  // The last id in the list is the latest attempt. The lookups form a chain from attempt to
  // decision to commit, so the first one that finds nothing leaves the later ones null in the
  // answer.
  if (!session.attempts.empty()) attempt = repositories.attempt.get(session.attempts.back());
  if (attempt)
    decision = repositories.adoption.get_latest_decision_for_attempt(session.id, attempt->id);
  if (decision) commit = repositories.adoption.get_commit_for_decision(decision->id);

  Json answer = Json::object();
  answer["session"] = session_payload(repositories, session);
  answer["attempt"] = attempt_payload(attempt);
  answer["decision"] = decision_payload(decision);
  answer["commit"] = commit_payload(commit);
  // Read after the refresh and from the same object as the session payload, so the two agree on
  // the status.
  answer["next_action"] = next_action(session.status);
  return answer;
}

// Renders exactly as save_prompt_draft does, but works on a session loaded for this request and
// does not save it. It therefore needs neither the lock nor the check that the draft is editable.
Json preview_prompt_draft(const std::string& session_id, const Json& body) {
  InvocationRepositories repositories;
  domain::InvocationSession session = load_session_or_404(repositories, session_id);
  invocation::LibraryPromptAssembler assembler(repositories.variable_hub);
  const domain::PromptSnapshot snapshot =
      render_requested_draft(repositories, assembler, session, body);
  Json answer = Json::object();
  answer["prompt_snapshot"] = Json(persistence::prompt_snapshot_to_dict(snapshot));
  // Must follow the render, which may have replaced the plan in `session`.
  answer["variable_plan"] = Json(persistence::variable_plan_to_dict(session.variable_plan));
  return answer;
}

Json save_prompt_draft(const std::string& session_id, const Json& body) {
  // Taken before the load and held to the end of the function. Otherwise two requests on one
  // session could both load the old record, and the later save would overwrite the earlier one.
  const auto guard = session_locks().lock(session_id);
  InvocationRepositories repositories;
  domain::InvocationSession session = load_session_or_404(repositories, session_id);
  if (!invocation::is_prompt_draft_editable(session)) throw refused(400, kNotWaitingForReview);
  invocation::LibraryPromptAssembler assembler(repositories.variable_hub);
  // Nothing is stored until the render has succeeded, so a refused draft leaves the saved session
  // as it was.
  session.prompt_snapshot = render_requested_draft(repositories, assembler, session, body);
  // Depends on the plan resolved during the render: a blocked session returns to review when its
  // new draft resolves cleanly.
  session.status = review_status(session);
  save_session(repositories, session);
  Json answer = Json::object();
  answer["session"] = session_payload(repositories, session);
  answer["next_action"] = next_action(session.status);
  return answer;
}

// Writes the values to the variable hub first, then resolves the plan, rebuilds the prompt from it
// and saves the session. The hub writes do not wait for the later steps: if rebuilding the prompt
// throws, the values stay written and the session row is not saved.
Json update_variables(const std::string& session_id, const Json& body) {
  const auto guard = session_locks().lock(session_id);
  InvocationRepositories repositories;
  invocation::VariableHubPort& hub = repositories.variable_hub;
  domain::InvocationSession session = load_session_or_404(repositories, session_id);
  if (!variables_editable(session.status)) throw refused(400, kVariablesNotEditable);
  const auto definition = repositories.spec.get(session.operation, session.node_key);
  // Unlike the draft routes, this one cannot go on without the definition: it supplies the
  // bindings, the plan and possibly the prompt.
  if (!definition) throw refused(404, kSpecNotFound);

  const std::vector<domain::VariableBinding> bindings =
      invocation::session_input_bindings(hub, session, *definition);
  std::vector<domain::VariableBinding> enabled;
  std::map<std::string, domain::VariableBinding> by_alias;
  for (const auto& binding : bindings) {
    if (!binding.enabled) continue;
    enabled.push_back(binding);
    // When two enabled bindings share an alias, the later one wins. Disabled bindings enter
    // neither container, so naming one is refused as not found.
    by_alias.insert_or_assign(binding.alias, binding);
  }
  // `body` is const, and operator[] on a const object requires the key to exist, so the body must
  // already be known to hold "values".
  const Json& values = body["values"];
  if (!values.is_object() || values.empty()) throw refused(400, kVariableValuesRequired);
  const std::string updated_by = text_member(body, "updated_by", "user");

  // Each accepted entry is written at once; a refused entry ends the request
  // and leaves the earlier writes in place.
  Json written = Json::array();
  // Entries are handled in the order the client sent them. With a, b and c where b is unknown, a
  // is written, b raises the 400 and c is never reached, which is what the refusal text tells the
  // author.
  for (const auto& [name, value] : values.items()) {
    const Json parsed = application::parse_variable_literal(value);
    const domain::VariableBinding* binding = find_binding(by_alias, enabled, name);
    if (!binding) throw refused(400, kBindingNotFound, name);
    if (binding->variable_key.empty()) throw refused(400, kKeyNotBound, name);
    // A value whose scope the session's context cannot name would land in a
    // wider context than its own: it is not persistable here either.
    const auto context_key = invocation::bound_context_key(session.context, binding->scope);
    if (invocation::is_runtime_only_binding(*binding) || !context_key) {
      throw refused(400, kNotPersistable, name);
    }
    invocation::HubValueWrite write;
    write.key = binding->variable_key;
    write.value = JsonMap(parsed);
    // The check above has ruled out an empty optional, so this dereference must stay below it.
    write.context_key = *context_key;
    write.source_session_id = session.id;
    write.source_trace_id = invocation::session_trace_id(session);
    write.source_node_key = session.node_key;
    write.lineage = JsonMap{{"alias", binding->alias},
                            {"binding_set_id", definition->input_binding_set_id},
                            {"operation", session.operation},
                            {"updated_by", updated_by}};
    write.value_type = binding->value_type;
    write.display_name = binding->display_name;
    write.scope = binding->scope;
    write.stage = binding->stage;
    const auto version = hub.set_value(write);
    Json record = Json::object();
    record["alias"] = binding->alias;
    record["variable_key"] = binding->variable_key;
    record["context_key"] = write.context_key;
    // Reports 1 when the hub returns no version number.
    record["version_number"] = version.value_or(1);
    written.push_back(std::move(record));
  }

  // Runs after the writes so the plan picks up the new values. It gets the full binding list,
  // disabled ones included, and not the filtered one used for the name lookup.
  session.variable_plan = hub.resolve(*definition, JsonMap::object(), session.context, bindings);
  invocation::LibraryPromptAssembler assembler(hub);
  // A session with an edited draft has that draft rendered again, so the author's wording survives
  // a change of variables; otherwise the prompt is compiled from the definition.
  if (session.prompt_snapshot && session.prompt_snapshot->draft_prompt) {
    // Copied because the snapshot that owns the draft is replaced by the assignment below.
    const domain::Prompt draft = *session.prompt_snapshot->draft_prompt;
    try {
      session.prompt_snapshot = invocation::render_prompt_draft(hub, assembler.engine(), session,
                                                                draft.system(), draft.user());
    } catch (const invocation::SessionDraftError& error) {
      throw http::HttpError(error.http_status(), vellumor::text::error_text(error));
    }
  } else {
    try {
      session.prompt_snapshot = assembler.compile(*definition, *session.variable_plan);
    } catch (const invocation::PromptAssemblyError& error) {
      throw http::HttpError(409, vellumor::text::error_text(error));
    }
  }
  // Supplying the last missing value can move a blocked session on to review, and a plan that is
  // still not ok keeps it blocked.
  session.status = review_status(session);
  // Overwritten by each update, so it holds the latest one only. Set before the save so that it is
  // stored and also appears in the answer.
  session.metadata["last_variable_update"] =
      JsonMap{{"updated_by", updated_by}, {"written", JsonMap(written)}};
  save_session(repositories, session);
  // Follows the save, so the state being published is already stored; the session lock is still
  // held.
  publish_autopilot_session_state(session);

  Json answer = Json::object();
  answer["session"] = session_payload(repositories, session);
  answer["next_action"] = next_action(session.status);
  // The move empties `written`, so it has to come after the metadata has taken its copy.
  answer["variable_writes"] = std::move(written);
  return answer;
}

}  // namespace vellumor::interfaces::ai_invocations
