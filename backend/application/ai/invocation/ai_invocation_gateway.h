#pragma once

#include <memory>
#include <optional>

#include "application/ai/invocation/adoption_commit_service.h"
#include "application/ai/invocation/invocation_definition_service.h"
#include "application/ai/invocation/invocation_services.h"
#include "application/ai/invocation/prompt_assembler.h"
#include "domain/invocation/invocation_records.h"

namespace vellumor::application::invocation {

// Runs every reviewed AI call: loads the published definition, opens a session,
// resolves the variables, compiles and freezes the prompt, then stops for
// review or calls the model and accepts and commits, as the policy says:
//
//   DIRECT, INTERACTIVE_WHEN_AVAILABLE             call, accept as "system", commit
//   REVIEW_BEFORE_CALL, FULL_INTERACTIVE,
//   AUTOPILOT_PAUSE                                stop before the call
//   REVIEW_AFTER_CALL                              call, stop for acceptance
//
// Bad input (unpublished or mismatched definition, blank rendered prompt) throws
// before anything is stored. The gateway stores nothing but the commit (the
// commit service does); saving the session and attempt is the caller's.
//
// Thread safety: calls may run on several threads at once; each works on
// its own session.
class AIInvocationGateway {
 public:
  struct Collaborators {
    InvocationDefinitionService* definition_service = nullptr;  // required
    VariableHubPort* hub = nullptr;                             // null: the process's Hub port
    LibraryPromptAssembler* prompt_assembler = nullptr;  // null: one over the process's registry
    domain::LLMService* llm_service = nullptr;           // required unless attempt_service is given
    AttemptService* attempt_service = nullptr;           // null: one over llm_service
    AdoptionCommitService* commit_service = nullptr;     // null: one over the process's stores
  };

  // Everything given must outlive the gateway.
  explicit AIInvocationGateway(Collaborators collaborators);
  ~AIInvocationGateway();
  AIInvocationGateway(const AIInvocationGateway&) = delete;
  AIInvocationGateway& operator=(const AIInvocationGateway&) = delete;

  // The whole call as the policy says. Throws the definition service's errors, the
  // resolver's and the compiler's errors, the model's error (after marking
  // attempt and session failed) and the commit's unexpected errors.
  domain::InvocationResult invoke(const domain::InvocationRequest& request);

  // Up to the compiled prompt; never calls the model. The session ends
  // "blocked" (missing required values), "awaiting_pre_call_review" (a
  // reviewing policy) or "prompt_compiled".
  domain::InvocationResult prepare(const domain::InvocationRequest& request);

  // Streams one attempt for a prepared session, then stops for acceptance
  // (REVIEW_AFTER_CALL) or accepts and commits. A stream stopped by
  // `on_chunk` leaves the attempt failed and the session "cancelled" under
  // any policy; a blank stream leaves both failed; neither is committed.
  domain::InvocationResult generate_prepared_streaming(
      domain::InvocationSession& session, const domain::PromptSnapshot& snapshot,
      const std::optional<domain::GenerationConfig>& config = std::nullopt,
      const ChunkCallback& on_chunk = {});

  const InvocationSessionService& session_service() const { return sessions_; }
  AttemptService& attempt_service() { return *attempts_; }
  const AdoptionService& adoption_service() const { return adoption_; }
  AdoptionCommitService& commit_service() { return *commits_; }

 private:
  domain::InvocationResult prefix(const domain::InvocationRequest& request);
  domain::InvocationResult accept_and_commit(domain::InvocationResult result);
  // Leaves `result.session` as far as it got when the commit throws.
  void accept_and_commit_in_place(domain::InvocationResult& result);

  InvocationDefinitionService& definition_service_;
  VariableHubPort& hub_;
  std::unique_ptr<LibraryPromptAssembler> own_assembler_;
  LibraryPromptAssembler& assembler_;
  InvocationSessionService sessions_;
  std::unique_ptr<AttemptService> own_attempts_;
  AttemptService* attempts_;
  AdoptionService adoption_;
  std::unique_ptr<AdoptionCommitService> own_commits_;
  AdoptionCommitService* commits_;
};

}  // namespace vellumor::application::invocation
