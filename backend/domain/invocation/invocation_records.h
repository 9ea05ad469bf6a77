#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Maps and loose values are members of these records.
#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_enums.h"
#include "domain/ports/generation_config.h"
#include "domain/ports/prompt.h"
#include "domain/ports/token_usage.h"

// The records that carry one reviewed AI call between the gateway, the
// session services, the commit, the contract registry, the Variable Hub and
// storage. Value records are not changed after creation (copy and replace a
// field instead); working records are changed in place by their owning
// service. A *map* is a JSON object; every `nlohmann::json` map member below
// defaults to an empty object. Members with no value of their own are value-initialized
// (`{}`), so a record built from named fields leaves the rest out on purpose.
namespace vellumor::domain {

using JsonMap = nlohmann::json;

// The business step to resume after adoption.
struct ContinuationRef {
  std::string handler_key;
  JsonMap payload = JsonMap::object();
};

// What a caller submits to the gateway.
struct InvocationRequest {
  std::string operation{};                // dotted business operation name
  std::string node_key{};                 // prompt node key
  JsonMap variables = JsonMap::object();  // explicit values by alias
  std::optional<GenerationConfig> config{};
  std::optional<InvocationPolicy> policy{};       // overrides the definition's default
  JsonMap context = JsonMap::object();            // novel id, chapter number and the like
  std::optional<ContinuationRef> continuation{};  // overrides the definition's
  JsonMap metadata = JsonMap::object();
};

// The published contract of one AI capability, keyed by operation and node key.
struct InvocationDefinition {
  std::string operation{};
  std::string node_key{};
  // When set, compiling requires it to be the node's active version.
  std::string prompt_node_version_id{};
  std::string asset_link_set_id{};
  std::string input_binding_set_id{};
  std::string output_binding_set_id{};
  InvocationPolicy default_policy = InvocationPolicy::kDirect;
  std::string risk_level = "low";  // recorded only
  bool supports_stream = false;    // recorded only
  std::string continuation_handler_key{};
  std::string commit_policy_key{};       // recorded only
  JsonMap metadata = JsonMap::object();  // "asset_version_ids": asset versions for the snapshot
};

// Binds an alias of a prompt node to a Variable Hub variable.
struct VariableBinding {
  std::string alias{};
  std::string variable_key{};
  bool required = false;                          // a missing value blocks the call
  std::optional<nlohmann::json> default_value{};  // `default`; absent when none
  std::string source{};
  bool enabled = true;
  std::string value_type = "string";
  std::string scope = "runtime";
  std::string stage = "runtime";
  std::string display_name{};
  std::string source_path{};
  std::string projection_key{};
  std::string render_mode = "raw";
  std::string preview_source{};
};

// The resolved variables of one invocation and their diagnostics.
struct VariablePlan {
  JsonMap aliases = JsonMap::object();      // render value by alias
  JsonMap raw_aliases = JsonMap::object();  // unrendered value by alias
  std::vector<VariableBinding> bindings{};
  std::vector<JsonMap> resolution_items{};
  std::vector<std::string> required_missing{};
  std::vector<std::string> diagnostics{};
  std::map<std::string, std::string> lineage{};  // alias → where its value came from
  std::vector<JsonMap> snapshot_items{};
  std::vector<JsonMap> snapshot_groups{};
  std::string snapshot_hash{};

  // True when no required variable is missing, whatever the diagnostics say.
  bool ok() const { return required_missing.empty(); }
};

// The compiled prompt of one invocation, frozen.
struct PromptSnapshot {
  Prompt prompt;
  std::string node_key{};
  std::string node_version_id{};
  std::string asset_link_set_id{};
  std::string input_binding_set_id{};
  std::string output_binding_set_id{};
  std::string variable_snapshot_hash{};
  std::string template_hash{};
  std::string composition_hash{};
  std::string rendered_prompt_hash{};
  std::vector<std::string> missing_variables{};
  std::vector<std::string> diagnostics{};
  std::vector<std::string> asset_version_ids{};
  std::optional<Prompt> template_prompt{};  // the unrendered templates
  std::optional<Prompt> draft_prompt{};     // templates the author edited in this session
};

// One AI generation session (working record).
struct InvocationSession {
  std::string id{};
  std::string operation{};
  std::string node_key{};
  InvocationPolicy policy = InvocationPolicy::kDirect;
  InvocationSessionStatus status = InvocationSessionStatus::kRequested;
  JsonMap context = JsonMap::object();
  std::optional<ContinuationRef> continuation{};
  JsonMap metadata = JsonMap::object();
  std::optional<PromptSnapshot> prompt_snapshot{};
  std::optional<VariablePlan> variable_plan{};
  std::vector<std::string> attempts{};  // attempt ids in creation order
  // Set for an older finished session that kept only the figures and hashes
  // of its snapshot and plan (both then absent): their stored forms, under
  // "prompt_snapshot" and "variable_plan".
  std::optional<JsonMap> trimmed_snapshots{};
};

// One model call of a session (working record).
struct InvocationAttempt {
  std::string id{};
  std::string session_id{};
  InvocationAttemptStatus status = InvocationAttemptStatus::kPending;
  PromptSnapshot prompt_snapshot;  // the snapshot the call used
  std::string content{};
  std::optional<TokenUsage> token_usage{};
  std::string error{};
};

// Acceptance or rejection of one attempt (working record). A decision that is
// not "accepted" or does not accept the content commits nothing.
struct AdoptionDecision {
  std::string id{};
  std::string session_id{};
  std::string attempt_id{};
  std::string decision = "accepted";  // or "rejected"
  bool accept_content = true;
  // The author's choices, reported with the decision; the commit does not
  // depend on them.
  bool commit_prompt_version = false;
  bool commit_variable_outputs = false;
  bool commit_variable_bindings = false;
  std::string accepted_content{};
  std::string accepted_by = "system";
  JsonMap metadata = JsonMap::object();

  bool accepts() const { return decision == "accepted" && accept_content; }
};

// One named, idempotent step of a commit (working record).
struct AdoptionCommitStep {
  std::string name{};
  AdoptionCommitStatus status = AdoptionCommitStatus::kPending;
  JsonMap result = JsonMap::object();
  std::string error{};
};

// The commit of one decision (working record).
struct AdoptionCommit {
  std::string id{};
  std::string session_id{};
  std::string decision_id{};
  AdoptionCommitStatus status = AdoptionCommitStatus::kPending;
  std::vector<AdoptionCommitStep> steps{};  // in execution order
  JsonMap result = JsonMap::object();
  std::string error{};
};

// What the gateway returns.
struct InvocationResult {
  InvocationSession session{};
  std::optional<InvocationAttempt> attempt{};
  std::optional<AdoptionDecision> decision{};
  std::optional<AdoptionCommit> commit{};
  std::optional<PromptSnapshot> prompt_snapshot{};
  std::optional<VariablePlan> variable_plan{};
};

// stable_hash of {"system": ..., "user": ...}.
std::string prompt_hash(const Prompt& prompt);

// The session's member `key` as trimmed text, from its metadata, else from
// its context; "" when neither has one.
std::string session_member(const InvocationSession& session, const char* key);

}  // namespace vellumor::domain
