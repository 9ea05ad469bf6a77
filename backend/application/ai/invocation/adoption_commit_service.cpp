/*
 * Turns an adoption decision into one stored commit record and, when the decision accepts, runs
 * its steps in order: content hash, prompt write-back, continuation handler, variable outputs,
 * projection. commit() looks in an in-memory cache, then tries to claim the record in storage; a
 * caller that can neither claim nor reclaim it gets the stored record back without running the
 * steps. run_steps fills the commit and sets the session's status as it goes, and commit() saves
 * the outcome. The mutex guards the cache and is not held while steps run.
 */
#include "application/ai/invocation/adoption_commit_service.h"

#include <stdexcept>

#include "application/ai/invocation/continuation_registry.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "common/ids/ids.h"
#include "common/json/canonical_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/chapter_prose_projection.h"
#include "infrastructure/persistence/repositories/sqlite_adoption_repository.h"

namespace vellumor::application::invocation {
namespace {

using domain::AdoptionCommitStatus;
using domain::InvocationSessionStatus;
using domain::JsonMap;

// Commits remembered per instance; older ones are answered by storage.
constexpr std::size_t kRememberedCommits = 256;
// Limits the text copied into a failed continuation step; the full text still goes into the
// commit's result.
constexpr std::size_t kContentPreviewLength = 1200;

// A missing key reads as false, and so does a value such as 1 or "true", so a step has to report
// its flags as JSON booleans.
bool flagged(const JsonMap& result, const char* key) {
  const auto found = result.find(key);
  return found != result.end() && found->is_boolean() && found->get<bool>();
}

// Without a text under "reason" this is empty, and a blocked commit then carries an empty error.
std::string reason_of(const JsonMap& result) {
  const auto found = result.find("reason");
  return found != result.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void add_step(domain::AdoptionCommit& commit, const std::string& name, AdoptionCommitStatus status,
              JsonMap result, std::string error = "") {
  commit.steps.push_back({name, status, std::move(result), std::move(error)});
}

}  // namespace

// db, hub and continuations fall back to the shared accessors when they are not given; the other
// three are taken over as they come.
AdoptionCommitService::AdoptionCommitService(Dependencies dependencies)
    : db_(dependencies.db ? *dependencies.db : persistence::get_database()),
      hub_(dependencies.hub ? *dependencies.hub : variable_hub_port()),
      prompt_manager_(dependencies.prompt_manager),
      registry_(dependencies.registry),
      engine_(dependencies.engine),
      continuations_(dependencies.continuations ? *dependencies.continuations
                                                : continuation_registry()) {}

void AdoptionCommitService::remember(const std::string& key, const domain::AdoptionCommit& commit) {
  std::lock_guard lock(mu_);
  // A failed commit may be claimed again: storage decides who runs it next.
  if (commit.status == AdoptionCommitStatus::kFailed) {
    commits_.erase(key);
    return;
  }
  // Dropping an entry loses no record: the next call for that key goes through the claim and the
  // lookup in storage.
  if (commits_.size() >= kRememberedCommits) commits_.erase(commits_.begin());
  commits_.insert_or_assign(key, commit);
}

domain::AdoptionCommit AdoptionCommitService::commit(domain::InvocationSession& session,
                                                     const domain::AdoptionDecision& decision) {
  // Checked before any claim, so a mismatched pair leaves no record behind.
  if (decision.session_id != session.id)
    throw vellumor::text::InvalidArgument(kDecisionNotOfSessionMessage);
  const std::string key = session.id + ":" + decision.id;
  {
    // The lock ends before storage is touched, so two threads may both miss the cache for one
    // decision; claim_commit then settles which of them runs the steps. On a hit the session keeps
    // the status it came with.
    std::lock_guard lock(mu_);
    const auto found = commits_.find(key);
    if (found != commits_.end()) return found->second;
  }
  persistence::SqliteAdoptionRepository adoption(db_);
  domain::AdoptionCommit commit;
  commit.id = ids::uuid4();
  commit.session_id = session.id;
  commit.decision_id = decision.id;
  // A decision that does not accept is recorded as already succeeded with one skipped step, while
  // an accepting one is claimed as running before its steps start.
  if (!decision.accepts()) {
    commit.status = AdoptionCommitStatus::kSucceeded;
    add_step(commit, "commit_content_patch", AdoptionCommitStatus::kSucceeded,
             JsonMap{{"skipped", true}, {"reason", "decision_not_accepted"}});
  } else {
    commit.status = AdoptionCommitStatus::kRunning;
  }
  bool claimed = false;
  {
    // The braces end `direct` right after the claim, so it does not extend over the steps run
    // later.
    persistence::SqliteWritesBypass direct;
    claimed = adoption.claim_commit(commit);
  }
  if (!claimed) {
    auto stored = adoption.get_commit_by_key(session.id, decision.id);
    // A refused claim means a record for this session and decision should exist, so finding none
    // is an error and not a reason to go on.
    if (!stored) throw vellumor::text::RuntimeError("adoption commit vanished: " + key);
    bool reclaimed = false;
    // Reclaiming is tried for failed records alone. A blocked or succeeded one is returned as it
    // stands, and so is one still running.
    if (stored->status == AdoptionCommitStatus::kFailed) {
      // A failed run (or one a crash cut short) may be tried again: the
      // caller that takes the row back runs the steps anew under its id.
      persistence::SqliteWritesBypass direct;
      reclaimed = adoption.reclaim_failed_commit(stored->id);
    }
    if (!reclaimed) {
      // Another instance or process committed this decision: its record stands.
      remember(key, *stored);
      return *stored;
    }
    // Saving under the stored id updates the record that was taken back instead of the fresh uuid.
    // The steps of the failed run are not copied over, so the new run starts from the first step,
    // including those that had succeeded.
    commit.id = stored->id;
  }
  if (!decision.accepts()) {
    session.status = InvocationSessionStatus::kCancelled;
  } else {
    session.status = InvocationSessionStatus::kCommitting;
    try {
      // A blocked step or a failing continuation handler returns normally with the status set on
      // `commit`; the catch below is for errors that run_steps lets through.
      run_steps(session, decision, commit);
    } catch (const std::exception& error) {
      // `commit` holds the steps done so far; it is stored under its own id
      // and key, so a later request can claim it again.
      commit.status = AdoptionCommitStatus::kFailed;
      commit.error = error.what();
      session.status = InvocationSessionStatus::kFailed;
      {
        persistence::SqliteWritesBypass direct;
        adoption.save_commit(commit);
      }
      // With a failed status this removes the key from the cache, so the next call reaches storage
      // and can reclaim the record.
      remember(key, commit);
      throw;
    }
  }
  {
    persistence::SqliteWritesBypass direct;
    // Reached for declined decisions too, and for runs that ended blocked or with a failed
    // continuation; their outcome is read from the returned status, not from an exception.
    adoption.save_commit(commit);
  }
  remember(key, commit);
  return commit;
}

// The continuation runs before the variable outputs and the projection because both take its
// result as input. Errors from the prompt write-back or the variable outputs are not caught here
// and pass to commit(), which marks the session failed.
void AdoptionCommitService::run_steps(domain::InvocationSession& session,
                                      const domain::AdoptionDecision& decision,
                                      domain::AdoptionCommit& commit) {
  const std::string& content = decision.accepted_content;
  // The steps are recorded on `commit` as they finish, so an unexpected error
  // leaves the ones done so far in the stored record.
  const auto stop = [&](AdoptionCommitStatus status, const std::string& error, const char* entry,
                        const JsonMap& value) {
    // The session becomes blocked even when the commit itself is marked failed, as after a
    // continuation error.
    commit.status = status;
    commit.error = error;
    commit.result["accepted_content"] = content;
    commit.result[entry] = value;
    session.status = InvocationSessionStatus::kBlocked;
  };

  // Records the hash and the length of the accepted text; the text itself is put in the commit's
  // result when the run ends or stops.
  add_step(commit, "commit_content_patch", AdoptionCommitStatus::kSucceeded,
           JsonMap{{"content_hash", json_text::stable_hash(JsonMap{{"content", content}})},
                   {"content_length", text::code_point_length(content)}});

  JsonMap prompt_version = write_back_prompt(session, decision);
  add_step(commit, "commit_prompt_version", AdoptionCommitStatus::kSucceeded, prompt_version);
  // A skipped write-back still appears among the steps but adds no entry to the result.
  if (!flagged(prompt_version, "skipped")) commit.result["prompt_version"] = prompt_version;

  JsonMap continuation = JsonMap::object();
  try {
    continuation = continuations_.execute(ContinuationContext{session, decision});
  } catch (const std::exception& error) {
    // A missing handler reads as the lookup error's quoted text.
    const bool missing = dynamic_cast<const ContinuationNotRegisteredError*>(&error) != nullptr;
    // For a missing handler a message x is stored as 'x', with the quotes; other errors keep their
    // text unchanged.
    const std::string error_text =
        missing ? "'" + std::string(error.what()) + "'" : std::string(error.what());
    add_step(commit, "continuation_handler", AdoptionCommitStatus::kFailed,
             JsonMap{{"error", error_text},
                     {"accepted_content_preview", text::head(content, kContentPreviewLength)}},
             error_text);
    stop(AdoptionCommitStatus::kFailed, error_text, "continuation_error", error_text);
    return;
  }
  // An empty result leaves no step at all, yet the later steps still receive it.
  if (!continuation.empty()) {
    add_step(commit, "continuation_handler", AdoptionCommitStatus::kSucceeded, continuation);
    commit.result["continuation"] = continuation;
  }

  // A step that reports `blocked` stops the commit; false when it did.
  const auto record = [&](const char* name, const char* entry, const JsonMap& result) {
    // "blocked" is tested before "skipped", so a result with both flags stops the run.
    if (flagged(result, "blocked")) {
      add_step(commit, name, AdoptionCommitStatus::kBlocked, result);
      stop(AdoptionCommitStatus::kBlocked, reason_of(result), entry, result);
      return false;
    }
    add_step(commit, name, AdoptionCommitStatus::kSucceeded, result);
    if (!flagged(result, "skipped")) commit.result[entry] = result;
    return true;
  };
  // commit.id is the stored record's id, which on a reclaimed commit is the same as in the failed
  // run.
  if (!record("commit_variable_outputs", "variable_outputs",
              write_variable_outputs(session, decision, commit.id, continuation))) {
    return;
  }
  if (!record("commit_projection", "projection", project(continuation))) return;

  commit.result["accepted_content"] = content;
  commit.status = AdoptionCommitStatus::kSucceeded;
  session.status = InvocationSessionStatus::kCompleted;
}

// Runs the projection plan the continuation left under "_projection". Its outcome is returned as a
// map, flagged skipped without a plan and blocked on an unknown adapter or an error.
JsonMap AdoptionCommitService::project(const JsonMap& continuation_result) {
  const auto found = continuation_result.find("_projection");
  // Null, {} and [] count as no plan. A string does not, even an empty one, and is blocked below
  // for want of an adapter.
  if (found == continuation_result.end() || found->is_null() || found->empty()) {
    return JsonMap{{"skipped", true}, {"reason", "no_projection_plan"}};
  }
  const JsonMap& plan = *found;
  // A plan that is not an object, a missing adapter and one that is not a string all end as an
  // empty name, while " chapters_table " passes after stripping.
  const auto adapter_member = plan.is_object() ? plan.find("adapter") : plan.end();
  const std::string adapter =
      plan.is_object() && adapter_member != plan.end() && adapter_member->is_string()
          ? text::strip(adapter_member->get<std::string>())
          : std::string();
  if (adapter != "chapters_table") {
    return JsonMap{
        {"blocked", true}, {"reason", "unsupported_projection_adapter"}, {"adapter", adapter}};
  }
  try {
    return persistence::project_chapter_prose_to_chapters(db_, plan);
  } catch (const std::exception& error) {
    // The exception becomes a blocked result, so the commit's error reads "projection_failed" and
    // the exception's own text is kept in the step result. Such a commit is not reclaimed by a
    // later call, since it is not marked failed.
    return JsonMap{{"blocked", true}, {"reason", "projection_failed"}, {"error", error.what()}};
  }
}

}  // namespace vellumor::application::invocation
