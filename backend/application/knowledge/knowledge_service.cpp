/*
 * Passes reads and writes of a novel's knowledge to the repository and announces changed facts
 * afterwards. A whole replace, a single fact and a generated merge each write first and report
 * second, so a write that throws reports nothing. Chapter summaries and micro beats are written
 * without a report, as they change no facts. The per-novel lock is taken by the replace alone; the
 * narrower writes go straight to the repository.
 */
#include "application/knowledge/knowledge_service.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "application/indexing/triple_index_sync.h"
#include "application/knowledge/knowledge_json.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/threads/keyed_locks.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/row_values.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"

namespace vellumor::application {
using domain::knowledge::ChapterSummary;
using domain::knowledge::KnowledgeTriple;
using domain::knowledge::StoryKnowledge;

namespace {

auto& knowledge_service_log() {
  static auto instance = logging::get_logger("application.knowledge_service");
  return instance;
}

// One lock per novel for the whole-knowledge replace.
threads::KeyedLocks<std::mutex>::Guard novel_lock(const std::string& novel_id) {
  // Initialization of a local static runs once even if two threads arrive here together, so all
  // callers share one lock table.
  static auto* locks =
      new threads::KeyedLocks<std::mutex>();  // outlives threads still at work at exit
  return locks->lock(novel_id);
}

}  // namespace

StoryKnowledge KnowledgeService::get_knowledge(const std::string& novel_id) {
  if (auto stored = repository_.get_by_novel_id(novel_id)) return *stored;
  VLOG_INFO(knowledge_service_log(), "Knowledge not found for {}, returning empty knowledge",
            novel_id);
  // The empty knowledge is only returned, not saved. A caller therefore cannot tell a novel
  // without stored knowledge from one whose stored knowledge is empty.
  return StoryKnowledge(novel_id);
}

// Handles the request in two forms: the structs built here are what the caller gets back, while
// the repository receives the raw map. A default applied during the conversion therefore shapes
// the answer and not what is handed to storage, and the answer is not read back from the database.
StoryKnowledge KnowledgeService::update_knowledge(const std::string& novel_id,
                                                  const nlohmann::json& data) {
  StoryKnowledge knowledge(novel_id);
  knowledge.version =
      data.value("version", nlohmann::json(1)).is_number_integer() ? data["version"].get<int>() : 1;
  const nlohmann::json premise = data.value("premise_lock", nlohmann::json(""));
  // A null or any other value that is not text counts as an empty lock in the returned knowledge.
  knowledge.premise_lock = premise.is_string() ? premise.get<std::string>() : "";
  for (const auto& chapter : data.value("chapters", nlohmann::json::array()))
    knowledge.chapters.push_back(chapter_from_json(chapter));
  for (const auto& fact : data.value("facts", nlohmann::json::array()))
    knowledge.facts.push_back(fact_from_json(fact));
  // Taken after the conversion, so a map that fails to convert throws without waiting for the lock
  // or writing anything. The guard lives until the return and so also covers the report, which
  // keeps two replaces of one novel from interleaving their write and report.
  const auto guard = novel_lock(novel_id);
  try {
    repository_.save_all(novel_id, data);
  } catch (const std::exception& error) {
    VLOG_ERROR(knowledge_service_log(), "Failed to replace knowledge for novel {}: {}", novel_id,
               error.what());
    // Rethrows the original exception with its type intact; the log line is only an extra trace,
    // and the report below is skipped.
    throw;
  }
  report_novel_facts_changed(novel_id);
  return knowledge;
}

std::optional<ChapterSummary> KnowledgeService::get_chapter_summary(const std::string& novel_id,
                                                                    int chapter_number) {
  return repository_.get_chapter_summary(novel_id, chapter_number);
}

// Returns the summary it was given, not a row read back, so anything the repository merges or
// adjusts while writing is not visible in the result.
ChapterSummary KnowledgeService::upsert_chapter_summary(const std::string& novel_id,
                                                        ChapterSummary summary) {
  repository_.upsert_chapter_summary(novel_id, summary);
  return summary;
}

void KnowledgeService::merge_chapter_state_summary(const std::string& novel_id, int chapter_number,
                                                   const std::string& key_events,
                                                   const std::string& open_threads) {
  repository_.merge_chapter_state_summary(novel_id, chapter_number, key_events, open_threads);
}

void KnowledgeService::patch_chapter_micro_beats(const std::string& novel_id, int chapter_number,
                                                 const nlohmann::json& micro_beats) {
  repository_.patch_chapter_micro_beats(novel_id, chapter_number, micro_beats);
  // The count is for the log only: a value that is not an array is logged as 0 but has already
  // been passed on as it came.
  VLOG_INFO(knowledge_service_log(), "Patched {} micro beats of chapter {} for novel {}",
            micro_beats.is_array() ? micro_beats.size() : 0, chapter_number, novel_id);
}

KnowledgeTriple KnowledgeService::upsert_fact(
    const std::string& novel_id, const std::string& fact_id, const std::string& subject,
    const std::string& predicate, const std::string& object,
    const std::optional<int>& chapter_number, const std::string& note) {
  // Only the fields named in the parameters are set. Type, importance, tags, confidence and the
  // rest go to the repository with their struct defaults.
  KnowledgeTriple fact;
  fact.id = fact_id;
  fact.subject = subject;
  fact.predicate = predicate;
  fact.object = object;
  fact.chapter_id = chapter_number;
  fact.note = note;
  repository_.upsert_fact(novel_id, fact);
  report_facts_changed(novel_id, {fact_id});
  return fact;
}

std::string KnowledgeService::merge_generated(const std::string& novel_id,
                                              const std::string& premise_lock, bool replace_lock,
                                              const std::vector<nlohmann::json>& facts) {
  // The returned text is the lock as the repository leaves it, which AutoKnowledgeGenerator puts
  // into its own result.
  std::string stored = repository_.merge_generated(novel_id, premise_lock, replace_lock, facts);
  std::vector<std::string> ids;
  ids.reserve(facts.size());
  // A fact without an id adds an empty string to the reported list, so callers should assign ids
  // first, as the generator does.
  for (const auto& fact : facts) ids.push_back(fact.value("id", ""));
  report_facts_changed(novel_id, ids);
  return stored;
}

void KnowledgeMicroBeatStore::patch_chapter_micro_beats(const std::string& novel_id,
                                                        int chapter_number,
                                                        const std::string& micro_beats_json) {
  // Built anew for each call over the shared database handle, and declared first so that it
  // outlives the temporary service working on it.
  persistence::SqliteKnowledgeRepository repository(db_);
  // The text is parsed while the arguments are evaluated, so malformed JSON throws before the
  // repository is asked to write.
  KnowledgeService(repository)
      .patch_chapter_micro_beats(novel_id, chapter_number, nlohmann::json::parse(micro_beats_json));
}

}  // namespace vellumor::application
