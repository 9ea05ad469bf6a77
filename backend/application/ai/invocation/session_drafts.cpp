/*
 * Re-resolves a session's variables and re-renders its prompt while the templates are being
 * edited. Bindings declared by a draft are written into the session metadata, read back from there
 * and joined to the stored set, and that joined list feeds the next plan resolution. Rendering
 * then reads the plan and the snapshot held in the session, so the plan has to be refreshed before
 * the prompt. The functions change only the session object passed in, or return a new snapshot for
 * the caller to store.
 */
#include "application/ai/invocation/session_drafts.h"

#include <algorithm>
#include <set>
#include <utility>

#include "application/ai/invocation/binding_rules.h"
#include "application/ai/invocation/prompt_assembler.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"

namespace vellumor::application::invocation {
namespace {

namespace prompts = infrastructure::prompts;
using domain::JsonMap;
using domain::VariableBinding;

// Gives the Hub's name for the variable only when it tells the reader something new. With a stored
// name " Outline " and a binding named "Outline", both strip to the same text and the result is
// empty.
std::string target_display_name(VariableHubPort& hub, const VariableBinding& binding) {
  if (binding.variable_key.empty()) return {};
  try {
    const auto name = hub.definition_display_name(binding.variable_key);
    if (!name) return {};
    const std::string trimmed = text::strip(*name);
    if (trimmed.empty() || trimmed == text::strip(binding.display_name) ||
        trimmed == text::strip(binding.variable_key)) {
      return {};
    }
    // The name is optional decoration, so a Hub that throws, as UnavailableVariableHub does, must
    // not stop the binding from being described.
    return trimmed;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of members in
// the output; moving a line changes the payload.
nlohmann::ordered_json binding_to_metadata(VariableHubPort& hub, const VariableBinding& binding) {
  nlohmann::ordered_json entry;
  entry["alias"] = binding.alias;
  entry["variable_key"] = binding.variable_key;
  entry["required"] = binding.required;
  // A binding without a default still gets the member, set to null, so the set of members is the
  // same for every binding.
  entry["default"] =
      binding.default_value ? nlohmann::ordered_json(*binding.default_value) : nullptr;
  entry["source"] = binding.source;
  entry["enabled"] = binding.enabled;
  entry["value_type"] = binding.value_type;
  entry["scope"] = binding.scope;
  entry["stage"] = binding.stage;
  entry["display_name"] = binding.display_name;
  entry["target_display_name"] = target_display_name(hub, binding);
  entry["source_path"] = binding.source_path;
  entry["projection_key"] = binding.projection_key;
  entry["render_mode"] = binding.render_mode;
  entry["preview_source"] = binding.preview_source;
  return entry;
}

std::optional<VariableBinding> binding_from_metadata(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  VariableBinding binding = persistence::variable_binding_from_dict(entry);
  if (binding.alias.empty() || binding.variable_key.empty()) return std::nullopt;
  // A display name is filled in from the variable key, so a binding read from metadata has one
  // even if the entry did not.
  if (binding.display_name.empty()) binding.display_name = binding.variable_key;
  return binding;
}

std::vector<VariableBinding> session_input_bindings(
    VariableHubPort& hub, const domain::InvocationSession& session,
    const domain::InvocationDefinition& definition) {
  std::vector<VariableBinding> bindings =
      hub.get_bindings(definition.input_binding_set_id, definition.node_key, kInputDirection);
  std::set<std::pair<std::string, std::string>> known;
  // Identity is the pair, not the alias alone, so one alias may appear with two different variable
  // keys.
  for (const auto& binding : bindings) known.emplace(binding.alias, binding.variable_key);
  const auto declared = session.metadata.find("prompt_declared_input_bindings");
  if (declared == session.metadata.end() || !declared->is_array()) return bindings;
  for (const auto& entry : *declared) {
    auto binding = binding_from_metadata(entry);
    // The emplace both tests and records the pair. With (a, k1) stored and (a, k1), (a, k2), (a,
    // k2) declared, only one (a, k2) is appended. An unreadable entry is empty and short-circuits
    // before it is dereferenced.
    if (binding && known.emplace(binding->alias, binding->variable_key).second)
      bindings.push_back(*binding);
  }
  return bindings;
}

void refresh_session_variables_from_hub(persistence::DatabaseConnection& db,
                                        LibraryPromptAssembler& assembler,
                                        domain::InvocationSession& session, bool rerender) {
  const auto definition = persistence::SqliteInvocationDefinitionRepository(db).get(
      session.operation, session.node_key);
  if (!definition) return;
  VariableHubPort& hub = assembler.hub();
  const std::vector<VariableBinding> bindings = session_input_bindings(hub, session, *definition);
  // Only values the Hub is not expected to supply again are passed on as explicit ones. Carrying
  // over every old alias would pin the previous values and defeat the refresh.
  JsonMap explicit_values = JsonMap::object();
  if (session.variable_plan) {
    for (const auto& item : session.variable_plan->aliases.items()) {
      const std::string& alias = item.key();
      const bool runtime_only =
          std::any_of(bindings.begin(), bindings.end(), [&](const VariableBinding& binding) {
            return binding.alias == alias && is_runtime_only_binding(binding);
          });
      // A binding without a variable key has no Hub value to re-read: only the
      // request gave it (the frozen chapter snapshot), so it is kept too.
      const bool keyless =
          std::any_of(bindings.begin(), bindings.end(), [&](const VariableBinding& binding) {
            return binding.alias == alias && binding.variable_key.empty();
          });
      // rfind with position 0 is a prefix test, so "genre_x" matches and "my_genre_x" does not.
      // These aliases are kept even when no binding names them.
      if (runtime_only || keyless || alias.rfind("genre_", 0) == 0)
        explicit_values[alias] = item.value();
    }
  }
  session.variable_plan = hub.resolve(*definition, explicit_values, session.context, bindings);
  // The new plan is already in the session at this point; this return skips only the prompt.
  if (!rerender || !session.prompt_snapshot) return;
  const domain::PromptSnapshot& snapshot = *session.prompt_snapshot;
  // The latest draft goes before the frozen template, so a refresh keeps the author's edits.
  const auto& source = snapshot.draft_prompt ? snapshot.draft_prompt : snapshot.template_prompt;
  if (source) {
    // Copied out, because source refers into the very snapshot that the assignment below replaces.
    const domain::Prompt templates = *source;
    session.prompt_snapshot =
        render_prompt_draft(hub, assembler.engine(), session, templates.system(), templates.user());
  } else {
    // Without saved templates the published node is compiled again, which brings back the node
    // version checks and their PromptAssemblyError.
    session.prompt_snapshot = assembler.compile(*definition, *session.variable_plan);
  }
}

domain::PromptSnapshot render_prompt_draft(VariableHubPort& hub,
                                           const prompts::PromptTemplateEngine& engine,
                                           const domain::InvocationSession& session,
                                           const std::string& system_template,
                                           const std::optional<std::string>& user_template) {
  if (!session.prompt_snapshot)
    throw SessionDraftError("invocation_session_missing_prompt_snapshot");
  if (!session.variable_plan) throw SessionDraftError("invocation_session_missing_variable_plan");
  const domain::PromptSnapshot& snapshot = *session.prompt_snapshot;
  const domain::VariablePlan& plan = *session.variable_plan;
  // Only an absent user template falls back to the frozen one; an empty string that was passed in
  // is used as it is.
  const std::string effective_user = user_template.value_or(
      snapshot.template_prompt ? snapshot.template_prompt->user() : std::string());
  // The provider lookup needs just these two fields. A provider that reads other definition fields
  // sees their defaults here, unlike during compile.
  const domain::InvocationDefinition runtime_key{.operation = session.operation,
                                                 .node_key = session.node_key};
  const JsonMap variables = build_compile_variables(hub, runtime_key, plan);
  const auto render =
      engine.render(system_template, effective_user, nlohmann::ordered_json(variables));

  // Starting from a copy keeps what a draft does not alter, such as the node version, binding set
  // ids, composition hash and asset versions.
  domain::PromptSnapshot next = snapshot;
  next.prompt = domain::Prompt(render.system, render.user);
  const domain::Prompt draft(system_template, effective_user);
  // The template prompt is filled once and then left alone, so later drafts do not overwrite the
  // text that editing started from.
  if (!snapshot.template_prompt) next.template_prompt = draft;
  next.draft_prompt = draft;
  // Follows the draft, not the frozen template, so it changes with each edit of the template text.
  next.template_hash = template_hash(draft);
  next.rendered_prompt_hash = domain::prompt_hash(next.prompt);
  next.missing_variables = render.missing_variables;
  next.diagnostics = snapshot_diagnostics(plan, render, /*with_errors=*/true);
  return next;
}

// The attempts test applies to blocked sessions only; a session awaiting review is editable
// whether or not attempts are recorded.
bool is_prompt_draft_editable(const domain::InvocationSession& session) {
  return session.status == domain::InvocationSessionStatus::kAwaitingPreCallReview ||
         (session.status == domain::InvocationSessionStatus::kBlocked && session.attempts.empty());
}

void sync_prompt_declared_input_bindings(VariableHubPort& hub, domain::InvocationSession& session,
                                         const domain::InvocationDefinition& definition,
                                         const std::string& system_template,
                                         const std::string& user_template) {
  // Begins from the stored set and not from session_input_bindings, so a variable the author has
  // removed from the templates also drops out of the declared list.
  const auto stored =
      hub.get_bindings(definition.input_binding_set_id, definition.node_key, kInputDirection);
  const DeclaredBindings derived =
      hub.derive_prompt_declared_input_bindings(stored, system_template, user_template);
  JsonMap variables = JsonMap::array();
  JsonMap bindings = JsonMap::array();
  for (const auto& binding : derived.bindings) {
    // The derived list starts with the stored bindings; the source filter leaves those from
    // elsewhere out of the session's own list.
    if (binding.source != "prompt_draft") continue;
    variables.push_back(JsonMap{{"alias", binding.alias}, {"variable_key", binding.variable_key}});
    // Written in the form that binding_from_metadata reads back, so the member names on both sides
    // must stay in step.
    bindings.push_back(JsonMap(binding_to_metadata(hub, binding)));
  }
  JsonMap added = JsonMap::array();
  for (const auto& [alias, variable_key] : derived.added) {
    added.push_back(JsonMap{{"alias", alias}, {"variable_key", variable_key}});
  }
  // The metadata is completed on a copy and moved in last, so an exception from the Hub calls
  // above leaves the session untouched. Other metadata entries survive; a non-object is replaced
  // by an empty map.
  JsonMap metadata = session.metadata.is_object() ? session.metadata : JsonMap::object();
  metadata["prompt_declared_variables"] = std::move(variables);
  metadata["prompt_declared_input_bindings"] = std::move(bindings);
  metadata["last_prompt_declared_variables_added"] = std::move(added);
  session.metadata = std::move(metadata);
}

}  // namespace vellumor::application::invocation
