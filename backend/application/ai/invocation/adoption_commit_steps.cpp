// The two steps of a commit that reach other stores: the prompt write-back
// into the prompt library and the output values written into the Variable Hub.
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/ai/invocation/adoption_commit_service.h"
#include "application/ai/invocation/binding_rules.h"
#include "application/ai/invocation/context_key.h"
#include "application/ai/invocation/output_bindings.h"
#include "application/ai/invocation/prompt_assembler.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"

namespace vellumor::application::invocation {
namespace {

namespace prompts = infrastructure::prompts;
using domain::JsonMap;

auto& adoption_commit_steps_log() {
  static auto logger = logging::get_logger("application.ai.invocation.commit");
  return logger;
}

// A step with nothing to do returns this object instead of throwing. A result with "blocked" set
// is the other kind of non-success, for work that had to be done and could not be.
JsonMap skipped(const char* reason) { return JsonMap{{"skipped", true}, {"reason", reason}}; }

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

struct InstalledEnsurer {
  std::mutex mu;
  BibleSetupOutputBindingsEnsurer ensurer;  // guarded by mu
};

// The slot is a function-local static, built on the first call, so the installer may run during
// static initialisation of another unit without finding it unconstructed.
InstalledEnsurer& installed_ensurer() {
  static InstalledEnsurer installed;
  return installed;
}

// The function is copied out under the lock and called after the lock is released, so a slow
// ensurer does not hold up other threads, and one that itself calls the installer does not
// deadlock on the mutex. With nothing installed it throws, which write_variable_outputs logs and
// survives.
void ensure_bible_setup_output_bindings(const std::string& node_key) {
  BibleSetupOutputBindingsEnsurer ensurer;
  {
    std::lock_guard lock(installed_ensurer().mu);
    ensurer = installed_ensurer().ensurer;
  }
  if (!ensurer)
    throw vellumor::text::RuntimeError("story bible setup is not available in this process");
  ensurer(node_key);
}

}  // namespace

// A later call replaces the earlier function. Installing an empty one brings back the "not
// available" error for the next setup node.
void install_bible_setup_output_bindings_ensurer(BibleSetupOutputBindingsEnsurer ensurer) {
  std::lock_guard lock(installed_ensurer().mu);
  installed_ensurer().ensurer = std::move(ensurer);
}

// Stores the edited draft as the node's active text in the prompt library, then rebuilds the
// session's snapshot from what the library returned. A missing node or a refused update throws; a
// session without a snapshot, or whose draft equals its template, is skipped before the library is
// touched.
JsonMap AdoptionCommitService::write_back_prompt(domain::InvocationSession& session,
                                                 const domain::AdoptionDecision& decision) {
  if (!session.prompt_snapshot) return skipped("missing_prompt_snapshot");
  // This is a copy on purpose: `draft` refers into it and is still read in the final return, after
  // session.prompt_snapshot has been replaced.
  const domain::PromptSnapshot snapshot = *session.prompt_snapshot;
  if (!snapshot.draft_prompt) return skipped("missing_draft_prompt");
  const domain::Prompt& draft = *snapshot.draft_prompt;
  // Both parts must match for the draft to count as unchanged. Without a template prompt there is
  // nothing to compare with, so the draft is written.
  if (snapshot.template_prompt && snapshot.template_prompt->system() == draft.system() &&
      snapshot.template_prompt->user() == draft.user()) {
    return skipped("draft_unchanged");
  }

  prompts::PromptManager& manager =
      prompt_manager_ ? *prompt_manager_ : prompts::get_prompt_manager();
  manager.ensure_seeded();
  const std::string node_key = snapshot.node_key.empty() ? session.node_key : snapshot.node_key;
  const auto node = manager.get_node(node_key);
  if (!node)
    throw vellumor::text::InvalidArgument("Vellumor 节点不存在，无法写回提示词版本: " + node_key);
  // Read before the update, because it is reported as the previous version and also stands in when
  // the updated node names no active version.
  const std::string previous_version_id = node->active_version_id;
  prompts::NodeEdit edit;
  edit.system_prompt = draft.system();
  edit.user_template = draft.user();
  edit.change_summary = "AI Invocation 采纳写回: " + session.operation;
  const auto updated = manager.update_node(node->id, edit);
  if (!updated) throw vellumor::text::InvalidArgument("Vellumor 节点更新失败: " + node_key);

  // The text is read back from the updated node, so snapshot and library agree; the draft fills in
  // only a part that comes back empty.
  std::string system_text = updated->get_active_system();
  std::string user_text = updated->get_active_user_template();
  if (system_text.empty()) system_text = draft.system();
  if (user_text.empty()) user_text = draft.user();
  const std::string version_id =
      updated->active_version_id.empty() ? previous_version_id : updated->active_version_id;
  const domain::Prompt refreshed(system_text, user_text);
  // Without a variable plan there are no values to fill in, so the template text itself serves as
  // the rendered prompt.
  domain::Prompt rendered = refreshed;
  if (session.variable_plan) {
    const auto& engine = engine_ ? *engine_ : prompts::get_template_engine();
    const auto render =
        engine.render(system_text, user_text, prompts::OrderedJson(session.variable_plan->aliases));
    rendered = domain::Prompt(render.system, render.user);
  }

  // The new version is already in the library here. Letting a cache error out would fail the
  // commit after its write had succeeded, so it is only logged.
  try {
    (registry_ ? *registry_ : prompts::get_prompt_registry()).invalidate_cache(node_key);
  } catch (const std::exception&) {
    VLOG_WARN(adoption_commit_steps_log(),
              "failed to invalidate prompt registry cache after library commit: node={}", node_key);
  }

  // The refreshed definition must be readable at once: a compile right after the
  // write-back checks the definition's version against the new active one.
  persistence::SqliteInvocationDefinitionRepository definitions(db_);
  if (auto definition = definitions.get(session.operation, session.node_key)) {
    definition->prompt_node_version_id = version_id;
    // The guard lives until the end of this block and so covers just the upsert.
    persistence::SqliteWritesBypass direct;
    definitions.upsert(*definition);
  }

  // Starting from the old snapshot carries over every field not assigned below, such as the
  // binding set ids and asset versions. Template and draft both become the refreshed text, so a
  // further write-back in this session without a new edit ends as "draft_unchanged".
  domain::PromptSnapshot next = snapshot;
  next.prompt = rendered;
  next.node_version_id = version_id;
  next.template_prompt = refreshed;
  next.draft_prompt = refreshed;
  next.template_hash = template_hash(refreshed);
  next.composition_hash = composition_hash(
      session.node_key, version_id, snapshot.asset_link_set_id, snapshot.input_binding_set_id,
      snapshot.output_binding_set_id, snapshot.asset_version_ids);
  next.rendered_prompt_hash = domain::prompt_hash(rendered);
  session.prompt_snapshot = std::move(next);
  VLOG_INFO(
      adoption_commit_steps_log(),
      "refreshed invocation prompt snapshot after library commit: session={} node={} version={}",
      session.id, node_key, version_id);

  // The hash reported here is of the accepted draft, while the snapshot holds the hash of the text
  // read back from the library.
  return JsonMap{{"skipped", false},
                 {"node_key", updated->node_key},
                 {"node_id", updated->id},
                 {"previous_version_id", previous_version_id},
                 {"active_version_id", version_id},
                 {"template_hash", template_hash(draft)},
                 {"accepted_by", decision.accepted_by}};
}

// Finds the node's output bindings, picks a payload, and writes one Hub value for each usable
// binding. The result is "skipped" when there is nothing to write, "blocked" when a required
// output cannot be supplied, and otherwise lists what was written. An error from set_value is not
// caught here and reaches the caller.
JsonMap AdoptionCommitService::write_variable_outputs(const domain::InvocationSession& session,
                                                      const domain::AdoptionDecision& decision,
                                                      const std::string& commit_id,
                                                      const JsonMap& offered_payload) {
  if (!session.prompt_snapshot) return skipped("missing_prompt_snapshot");
  const domain::PromptSnapshot& snapshot = *session.prompt_snapshot;
  // This must run before the bindings are read below, since it may rewrite them. A failure is only
  // logged, and the step goes on with whatever bindings the Hub returns.
  if (starts_with(session.operation, "bible.setup.")) {
    try {
      ensure_bible_setup_output_bindings(session.node_key);
    } catch (const std::exception& error) {
      VLOG_WARN(adoption_commit_steps_log(),
                "Failed to ensure Bible setup output bindings: session={} node={} error={}",
                session.id, session.node_key, error.what());
    }
  }
  std::vector<domain::VariableBinding> bindings;
  // An empty set id leaves the list empty and ends as "no_output_bindings"; a failed read is also
  // a skip, with its own reason.
  if (!snapshot.output_binding_set_id.empty()) {
    try {
      bindings =
          hub_.get_bindings(snapshot.output_binding_set_id, snapshot.node_key, kOutputDirection);
    } catch (const VariableHubUnavailableError&) {
      return skipped("missing_variable_hub_repository");
    } catch (const std::exception& error) {
      JsonMap result = skipped("output_bindings_unavailable");
      result["error"] = error.what();
      return result;
    }
  }
  if (bindings.empty()) return skipped("no_output_bindings");

  std::vector<std::string> required_aliases;
  for (const auto& binding : bindings) {
    // The same test for enabled and keyed bindings guards the write loop below. Keep the two
    // alike, or an alias could be demanded that the loop never tries to write.
    if (binding.enabled && !binding.variable_key.empty() && binding.required)
      required_aliases.push_back(binding.alias);
  }
  // The offered payload wins. If it is empty or not an object, the accepted text is parsed in its
  // place.
  JsonMap payload = offered_payload.is_object() ? offered_payload : JsonMap::object();
  if (payload.empty()) {
    // Parsing reports bad text as a discarded value instead of throwing. With required aliases,
    // the text "hello" blocks as "accepted_content_not_json_object", while "[1,2]" parses, leaves
    // the payload empty and blocks below as "missing_required_output_payload".
    const JsonMap parsed =
        JsonMap::parse(decision.accepted_content, nullptr, /*allow_exceptions=*/false);
    if ((parsed.is_discarded() || parsed.is_null()) && !required_aliases.empty()) {
      return JsonMap{{"blocked", true},
                     {"reason", "accepted_content_not_json_object"},
                     {"required_aliases", required_aliases}};
    }
    if (parsed.is_object()) payload = parsed;
  }
  if (payload.empty() && !required_aliases.empty()) {
    return JsonMap{{"blocked", true},
                   {"reason", "missing_required_output_payload"},
                   {"required_aliases", required_aliases},
                   {"payload_source", "decision"}};
  }

  JsonMap written = JsonMap::array();
  std::vector<std::string> missing;
  // The loop carries on past a missing alias, so a blocked result names all of the missing ones
  // and not just the first.
  for (const auto& binding : bindings) {
    if (!binding.enabled || binding.variable_key.empty()) continue;
    auto value = resolve_output_payload_value(hub_, payload, output_binding_candidates(binding));
    // A value whose scope the session's context cannot name has no place of
    // its own: it counts as missing rather than landing in a wider context.
    const auto context_key = bound_context_key(session.context, binding.scope);
    if (!value || !context_key) {
      if (binding.required) missing.push_back(binding.alias);
      continue;
    }
    // Unwraps a value nested under its own alias: for alias "title", {"title": "Dawn"} becomes
    // "Dawn", but {"title": "Dawn", "note": "x"} stays whole. The inner value is copied into a
    // temporary first, because it lives inside the object being overwritten.
    if (value->is_object() && value->size() == 1 && value->contains(binding.alias)) {
      value = JsonMap(value->at(binding.alias));
    }
    HubValueWrite write;
    write.key = binding.variable_key;
    write.value = *value;
    write.context_key = *context_key;
    write.source_session_id = session.id;
    write.source_attempt_id = decision.attempt_id;
    write.source_trace_id = session_trace_id(session);
    write.source_node_key = session.node_key;
    write.source_commit_id = commit_id;
    // The lineage records how the value was found; a binding without a source path is recorded
    // under its alias.
    write.lineage =
        JsonMap{{"alias", binding.alias},
                {"binding_set_id", snapshot.output_binding_set_id},
                {"operation", session.operation},
                {"source_path", binding.source_path.empty() ? binding.alias : binding.source_path}};
    write.value_type = binding.value_type;
    write.display_name = binding.display_name;
    write.scope = binding.scope;
    write.stage = binding.stage;
    const auto version = hub_.set_value(write);
    // A write for which the Hub returns no version number is reported as version 1.
    written.push_back(JsonMap{{"alias", binding.alias},
                              {"variable_key", binding.variable_key},
                              {"context_key", write.context_key},
                              {"version_number", version.value_or(1)}});
  }
  // Tested before the empty check, so a missing required alias blocks even when nothing was
  // written. Only unmatched optional or unusable bindings can end as "no_matching_output_values".
  if (!missing.empty()) {
    return JsonMap{{"blocked", true},
                   {"reason", "missing_required_output_aliases"},
                   {"missing_aliases", missing},
                   {"binding_set_id", snapshot.output_binding_set_id}};
  }
  if (written.empty()) return skipped("no_matching_output_values");
  return JsonMap{
      {"skipped", false}, {"written", written}, {"binding_set_id", snapshot.output_binding_set_id}};
}

}  // namespace vellumor::application::invocation
