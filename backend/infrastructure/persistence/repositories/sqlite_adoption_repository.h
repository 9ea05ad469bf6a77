#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_records.h"

namespace vellumor::persistence {

class DatabaseConnection;
struct SqlOperation;

struct AdoptionDecisionRecord {
  std::string id;
  std::string session_id;
  std::string attempt_id;
  std::string decision;
  std::string accepted_content;
};

struct AdoptionCommitRecord {
  std::string id;
  std::string session_id;
  std::string decision_id;
  std::string status;
  std::string idempotency_key;
};

// Arguments of create_decision beyond the ids.
struct DecisionOptions {
  std::string decision = "accepted";
  std::string accepted_by = "system";
  // Members "accept_content" (default true), "commit_prompt_version",
  // "commit_variable_outputs", "commit_variable_bindings" (default false) and
  // "metadata" (default {}).
  nlohmann::json options = nlohmann::json::object();
};

// Decisions, commits and commit steps. The idempotency key of a commit
// (session id ":" decision id) is unique: one decision has at most one commit
// row. Ties of `accepted_at` / `created_at` within one second are broken by
// insertion order. A light object: build one where needed.
class SqliteAdoptionRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteAdoptionRepository(DatabaseConnection& db);

  // Inserts, or for an existing id replaces every column but the three ids.
  void save_decision(const domain::AdoptionDecision& decision);
  std::optional<domain::AdoptionDecision> get_decision(const std::string& decision_id);
  std::optional<domain::AdoptionDecision> get_latest_decision_for_attempt(
      const std::string& session_id, const std::string& attempt_id);
  std::optional<domain::AdoptionDecision> get_latest_decision_for_session(
      const std::string& session_id);
  // Inserts a decision with a new "decision" id.
  AdoptionDecisionRecord create_decision(const std::string& session_id,
                                         const std::string& attempt_id,
                                         const std::string& accepted_content,
                                         const DecisionOptions& options = {});

  // Get-or-create by the idempotency key: the stored commit of the decision
  // when one exists (also one another process created), else a new "pending"
  // commit. REQUIRES: writes run directly (a bypass or the writer thread), so
  // the row can be read back.
  AdoptionCommitRecord create_commit(const std::string& session_id, const std::string& decision_id);
  // Inserts the commit row (status and result as given) unless a commit
  // with its idempotency key exists; true when this call inserted it: the
  // caller then owns the commit's steps. REQUIRES: writes run directly.
  bool claim_commit(const domain::AdoptionCommit& commit);
  // Takes a "failed" commit back for a new run: it becomes "running" with an
  // empty result and no steps, keeping its id and key. True when this call
  // took it (another caller may have taken it first). REQUIRES: writes run
  // directly.
  bool reclaim_failed_commit(const std::string& commit_id);
  // Marks every "running" commit "failed" with `error`; for start-up, when no
  // commit can still be running. Answers how many there were.
  std::int64_t fail_running_commits(const std::string& error);
  // The commit stored under session id ":" decision id, with its steps.
  std::optional<domain::AdoptionCommit> get_commit_by_key(const std::string& session_id,
                                                          const std::string& decision_id);
  // Inserts or updates one step by (commit id, step name); `started_at` and
  // the step id are kept from the first write.
  void upsert_step(const std::string& commit_id, const std::string& step_name,
                   domain::AdoptionCommitStatus status,
                   const std::optional<nlohmann::json>& result = std::nullopt,
                   const std::string& error = "");
  // The commit row, then each step; with direct writes they are committed
  // together (see DatabaseConnection::write_together).
  void save_commit(const domain::AdoptionCommit& commit);
  // The statements of save_decision and save_commit (the row, then each
  // step), for a caller that writes them with others: their texts are made
  // before the write starts.
  static SqlOperation decision_statement(const domain::AdoptionDecision& decision);
  static std::vector<SqlOperation> commit_statements(const domain::AdoptionCommit& commit);
  // The decision's newest commit with its steps, earliest first.
  std::optional<domain::AdoptionCommit> get_commit_for_decision(const std::string& decision_id);
  std::optional<domain::AdoptionCommit> get_commit(const std::string& commit_id);

 private:
  std::optional<domain::AdoptionDecision> first_decision(const char* sql,
                                                         const nlohmann::json& params);
  domain::AdoptionCommit commit_with_steps(const nlohmann::json& row);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
