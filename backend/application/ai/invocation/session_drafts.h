#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_records.h"

namespace vellumor::persistence {
class DatabaseConnection;
}
namespace vellumor::infrastructure::prompts {
class PromptTemplateEngine;
}

// Keeping a session under review in step with the author's edits: its own
// input bindings (the stored set plus the bindings a prompt draft declares),
// the refresh of its plan and prompt from the Variable Hub, the rendering of
// a prompt draft, and when a draft may be edited. Nothing here saves the
// session; the session routes do.
namespace vellumor::application::invocation {

class LibraryPromptAssembler;
class VariableHubPort;

// A request the session cannot serve (answered with HTTP 400 and the detail).
class SessionDraftError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  int http_status() const { return 400; }
};

// The binding object of the session payload and of the declared bindings:
// its members in their fixed order, with `target_display_name` from the
// Hub's definition (empty when it adds nothing or cannot be read).
nlohmann::ordered_json binding_to_metadata(VariableHubPort& hub,
                                           const domain::VariableBinding& binding);
// nullopt for a non-object or an entry without alias or variable key.
std::optional<domain::VariableBinding> binding_from_metadata(const nlohmann::json& entry);

// The definition's input set for its node, then the declared bindings whose
// (alias, variable key) the set lacks.
std::vector<domain::VariableBinding> session_input_bindings(
    VariableHubPort& hub, const domain::InvocationSession& session,
    const domain::InvocationDefinition& definition);

// Re-resolves the session's plan (carrying over its runtime-only, keyless
// and "genre_" values) and, when asked and a snapshot exists, re-renders its
// draft or template prompt (or compiles the definition anew). Without a published
// definition the session is left unchanged.
void refresh_session_variables_from_hub(persistence::DatabaseConnection& db,
                                        LibraryPromptAssembler& assembler,
                                        domain::InvocationSession& session, bool rerender);

// A copy of the session's snapshot rendered from the draft templates (the
// frozen user template when `user_template` is absent). Throws
// SessionDraftError "invocation_session_missing_prompt_snapshot" /
// "invocation_session_missing_variable_plan", or std::invalid_argument
// "系统提示词不能为空，请填写系统提示词后再试" / "用户提示词渲染后为空，请填写用户提示词后再试".
domain::PromptSnapshot render_prompt_draft(
    VariableHubPort& hub, const infrastructure::prompts::PromptTemplateEngine& engine,
    const domain::InvocationSession& session, const std::string& system_template,
    const std::optional<std::string>& user_template = std::nullopt);

// "awaiting_pre_call_review", or "blocked" before any attempt.
bool is_prompt_draft_editable(const domain::InvocationSession& session);

// Rewrites the session metadata's prompt-declared bindings from the draft
// templates, starting again from the stored input set.
void sync_prompt_declared_input_bindings(VariableHubPort& hub, domain::InvocationSession& session,
                                         const domain::InvocationDefinition& definition,
                                         const std::string& system_template,
                                         const std::string& user_template);

}  // namespace vellumor::application::invocation
