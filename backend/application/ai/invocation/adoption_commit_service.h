#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "domain/invocation/invocation_records.h"

namespace vellumor::persistence {
class DatabaseConnection;
}
namespace vellumor::infrastructure::prompts {
class PromptManager;
class PromptRegistry;
class PromptTemplateEngine;
}  // namespace vellumor::infrastructure::prompts

namespace vellumor::application::invocation {

class ContinuationRegistry;
class VariableHubPort;

// "decision 不属于当前 invocation session"
inline constexpr char kDecisionNotOfSessionMessage[] = "decision 不属于当前 invocation session";

// Rewrites the output bindings of a story bible setup node before its outputs
// are written; the story bible installs it. Throws to report a failure.
using BibleSetupOutputBindingsEnsurer = std::function<void(const std::string& node_key)>;
void install_bible_setup_output_bindings_ensurer(BibleSetupOutputBindingsEnsurer ensurer);

// The stores a commit service works on.
struct CommitDependencies {
  persistence::DatabaseConnection* db = nullptr;                     // null: the process database
  VariableHubPort* hub = nullptr;                                    // null: the process's Hub port
  infrastructure::prompts::PromptManager* prompt_manager = nullptr;  // null: the process's library
  infrastructure::prompts::PromptRegistry* registry = nullptr;       // null: the process's registry
  const infrastructure::prompts::PromptTemplateEngine* engine =
      nullptr;                                          // null: the process's engine
  const ContinuationRegistry* continuations = nullptr;  // null: the process's registry
};

// Carries out an adoption decision in named steps: content patch, prompt
// write-back, continuation, output variables, projection. A step that cannot
// do its work blocks the commit and stops the later ones.
//
// One decision is committed once: the commit row is claimed by its unique
// idempotency key (session id ":" decision id) before any step runs, so a
// second commit of the same decision, from this instance, another instance
// or the other process, returns the stored commit and runs nothing. A
// "failed" commit is the exception: the next call takes it back and runs the
// steps again under the same id. The service stores the commit and its steps
// itself; the session it changes is the caller's to save.
//
// Thread safety: any thread may call commit; the table of this instance's
// commits is guarded by mu_ (not held while steps run).
class AdoptionCommitService {
 public:
  using Dependencies = CommitDependencies;

  // Everything given must outlive the service.
  explicit AdoptionCommitService(Dependencies dependencies = {});

  // Throws std::invalid_argument kDecisionNotOfSessionMessage (nothing
  // stored). An unexpected error fails the commit and the session, is stored
  // with the commit (and the steps done before it) and thrown again.
  domain::AdoptionCommit commit(domain::InvocationSession& session,
                                const domain::AdoptionDecision& decision);

 private:
  // Records each step on `commit` as it ends, so an error thrown by a later
  // step leaves the earlier ones there.
  void run_steps(domain::InvocationSession& session, const domain::AdoptionDecision& decision,
                 domain::AdoptionCommit& commit);
  domain::JsonMap write_back_prompt(domain::InvocationSession& session,
                                    const domain::AdoptionDecision& decision);
  domain::JsonMap write_variable_outputs(const domain::InvocationSession& session,
                                         const domain::AdoptionDecision& decision,
                                         const std::string& commit_id,
                                         const domain::JsonMap& offered_payload);
  domain::JsonMap project(const domain::JsonMap& continuation_result);
  void remember(const std::string& key, const domain::AdoptionCommit& commit);

  // Immutable after construction.
  persistence::DatabaseConnection& db_;
  VariableHubPort& hub_;
  infrastructure::prompts::PromptManager* const prompt_manager_;
  infrastructure::prompts::PromptRegistry* const registry_;
  const infrastructure::prompts::PromptTemplateEngine* const engine_;
  const ContinuationRegistry& continuations_;

  // Guarded by mu_. Bounded: storage answers for commits beyond it.
  std::mutex mu_;
  std::map<std::string, domain::AdoptionCommit> commits_;
};

}  // namespace vellumor::application::invocation
