/*
 * Brings the vectors of a novel's facts up to date from a queue worked off by one background
 * thread. Reporters merge their changes into a single job per novel under the mutex; the worker
 * takes a job out, releases the mutex, then reads the facts from the database and embeds or drops
 * vectors. One condition variable serves both the worker waiting for jobs and callers waiting for
 * idleness. A process-wide pointer with its own mutex lets the free report functions reach the
 * installed instance.
 */
#include "application/indexing/triple_index_sync.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/indexing/triple_indexing_service.h"
#include "common/threads/background_thread.h"
#include "domain/ports/embedding_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/fact_search_rows.h"

namespace vellumor::application {

namespace {

auto& triple_index_sync_log() {
  static auto instance = logging::get_logger("application.indexing.triple_sync");
  return instance;
}

}  // namespace

// The keys are those that TripleIndexingService reads for its sentence and payload. A changed
// default here alters the payload text of the facts concerned, so the next whole comparison embeds
// them again.
nlohmann::json triple_index_record(const persistence::FactSearchRow& fact) {
  // The fact has one entity type, which is used for both its subject and its object.
  const std::string type = fact.entity_type.value_or("character");
  // The first appearance wins: 3 with a chapter number of 7 gives 3. With neither, the record
  // carries null.
  const auto chapter = fact.first_appearance ? fact.first_appearance : fact.chapter_number;
  return {{"id", fact.id},
          {"subject", fact.subject},
          {"predicate", fact.predicate},
          {"object", fact.object},
          {"subject_type", type},
          {"object_type", type},
          {"description", fact.description},
          {"chapter_number", chapter ? nlohmann::json(*chapter) : nlohmann::json(nullptr)},
          {"confidence", fact.confidence.value_or(1.0)}};
}

namespace {

// Cuts the records into slices of at most kEmbedBatch; were that 64, 130 records would go out as
// 64, 64 and 2. An exception ends the loop, with the earlier slices already stored.
void index_in_batches(TripleIndexingService& index, const std::string& novel_id,
                      const std::vector<nlohmann::json>& records) {
  for (std::size_t start = 0; start < records.size(); start += domain::kEmbedBatch) {
    const auto end = std::min(records.size(), start + domain::kEmbedBatch);
    index.index_triples_batch(
        novel_id, std::vector<nlohmann::json>(records.begin() + start, records.begin() + end));
  }
}

std::mutex& installed_mu() {
  static std::mutex mu;
  return mu;
}

// Read or replace the pointer only while holding installed_mu().
std::shared_ptr<TripleIndexSync>& installed() {
  static std::shared_ptr<TripleIndexSync> sync;
  return sync;
}

}  // namespace

TripleIndexSync::TripleIndexSync(DatabaseSource database, IndexSource index)
    : database_(std::move(database)), index_(std::move(index)) {
  // Started in the constructor body, when the mutex, the queue and the flags that run() uses are
  // already constructed.
  worker_ = threads::start_background_thread([this] { run(); });
}

TripleIndexSync::~TripleIndexSync() { stop(); }

void TripleIndexSync::facts_changed(const std::string& novel_id,
                                    const std::vector<std::string>& fact_ids) {
  if (novel_id.empty() || fact_ids.empty()) return;
  {
    std::lock_guard guard(mu_);
    if (stopping_) return;
    // A novel already waiting keeps its place and its job gains the ids, so order_ and queued_
    // hold the same novels, each once. Ids added to a whole job change nothing, since the
    // comparison covers every fact.
    auto [slot, added] = queued_.try_emplace(novel_id);
    if (added) order_.push_back(novel_id);
    slot->second.ids.insert(fact_ids.begin(), fact_ids.end());
  }
  // Wakes all waiters because wait_idle shares this variable; a single wake-up could reach it
  // instead of the worker.
  changed_.notify_all();
}

void TripleIndexSync::novel_changed(const std::string& novel_id) {
  if (novel_id.empty()) return;
  {
    std::lock_guard guard(mu_);
    if (stopping_) return;
    auto [slot, added] = queued_.try_emplace(novel_id);
    if (added) order_.push_back(novel_id);
    slot->second.whole = true;
    slot->second.ids.clear();
    // Stamped when queued, not when done, so searches that arrive meanwhile do not schedule the
    // comparison again. process() removes the stamp if the comparison fails.
    compared_[novel_id] = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void TripleIndexSync::ensure_reconciled(const std::string& novel_id) {
  {
    std::lock_guard guard(mu_);
    auto found = compared_.find(novel_id);
    // Compared at 10:00:00, a search at 10:01:30 schedules nothing and one at 10:02:00 does. The
    // lock ends with this block because novel_changed takes the same mutex, which cannot be locked
    // twice.
    if (found != compared_.end() &&
        std::chrono::steady_clock::now() - found->second < kRecheckInterval)
      return;
  }
  novel_changed(novel_id);
}

void TripleIndexSync::wait_idle() {
  std::unique_lock guard(mu_);
  // The running flag covers the job that has left the queue but is still being processed. A worker
  // already joined also ends the wait.
  changed_.wait(guard, [this] { return (order_.empty() && !running_job_) || !worker_.joinable(); });
}

void TripleIndexSync::stop() {
  {
    std::lock_guard guard(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A second stop, such as the destructor's after an explicit one, finds nothing to join. The id
  // check keeps the worker from joining itself, which would throw.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void TripleIndexSync::run() {
  for (;;) {
    std::string novel_id;
    Job job;
    {
      std::unique_lock guard(mu_);
      changed_.wait(guard, [this] { return stopping_ || !order_.empty(); });
      // Tested on the queue and not on stopping_, so jobs queued before the stop are still worked
      // off.
      if (order_.empty()) return;  // stopping, all done
      novel_id = order_.front();
      order_.pop_front();
      job = std::move(queued_[novel_id]);
      // With the entry gone, a change reported while this job runs makes a new job and is not
      // lost.
      queued_.erase(novel_id);
      running_job_ = true;
    }
    // Runs without the mutex, so reporters never wait for the database or the embedder.
    process(novel_id, job);
    {
      std::lock_guard guard(mu_);
      running_job_ = false;
    }
    changed_.notify_all();
  }
}

void TripleIndexSync::process(const std::string& novel_id, const Job& job) {
  try {
    auto index = index_();
    if (!index) {
      // Vector features are off: the change was not indexed and nothing was
      // compared, so the first search once they are on compares the novel.
      std::lock_guard guard(mu_);
      compared_.erase(novel_id);
      return;
    }
    index_rows(*index, novel_id, job);
  } catch (const std::exception& error) {
    VLOG_WARN(triple_index_sync_log(), "Triple index update failed for {}: {}", novel_id,
              error.what());
    // A whole comparison that failed is tried again at the next search.
    std::lock_guard guard(mu_);
    // A failed id job leaves the stamp in place, so ensure_reconciled waits out the interval
    // before it schedules a comparison.
    if (job.whole) compared_.erase(novel_id);
  }
}

void TripleIndexSync::index_rows(TripleIndexingService& index, const std::string& novel_id,
                                 const Job& job) {
  persistence::DatabaseConnection& db = database_();
  std::vector<nlohmann::json> to_index;
  std::vector<std::string> to_drop;
  if (job.whole) {
    const auto facts = persistence::list_facts_for_index(db, novel_id, std::nullopt);
    // Without a list of points the map is empty, and every fact that has a payload counts as new.
    auto indexed =
        index.indexed_payloads(novel_id).value_or(std::unordered_map<std::string, std::string>{});
    for (const auto& fact : facts) {
      nlohmann::json record = triple_index_record(fact);
      const std::string payload = TripleIndexingService::payload_text(record);
      auto held = indexed.find(fact.id);
      // An empty payload means the fact cannot be indexed, so a vector from its earlier wording
      // has to go.
      if (payload.empty()) {
        if (held != indexed.end()) to_drop.push_back(fact.id);
      } else if (held == indexed.end() || held->second != payload) {
        to_index.push_back(std::move(record));
      }
      // Each fact seen is taken out of the map; what remains after the loop are points whose fact
      // no longer exists.
      if (held != indexed.end()) indexed.erase(held);
    }
    for (const auto& [id, payload] : indexed) to_drop.push_back(id);  // facts gone since
  } else {
    const std::vector<std::string> ids(job.ids.begin(), job.ids.end());
    // Starts with all ids and loses each one the database returns: for a, b and c with rows for a
    // and c, b is left and its vector dropped.
    std::set<std::string> missing(job.ids.begin(), job.ids.end());
    for (const auto& fact : persistence::list_facts_for_index(db, novel_id, ids)) {
      missing.erase(fact.id);
      nlohmann::json record = triple_index_record(fact);
      if (TripleIndexingService::payload_text(record).empty()) {
        to_drop.push_back(fact.id);
      } else {
        to_index.push_back(std::move(record));
      }
    }
    to_drop.insert(to_drop.end(), missing.begin(), missing.end());
  }
  // Indexing comes first, so an embedding error skips the drops as well.
  index_in_batches(index, novel_id, to_index);
  for (const auto& id : to_drop) index.delete_triple(novel_id, id);
  if (!to_index.empty() || !to_drop.empty()) {
    VLOG_INFO(triple_index_sync_log(), "Triple index of {} updated: {} indexed, {} dropped",
              novel_id, to_index.size(), to_drop.size());
  }
}

std::shared_ptr<TripleIndexSync> triple_index_sync() {
  std::lock_guard guard(installed_mu());
  return installed();
}

void install_triple_index_sync(std::shared_ptr<TripleIndexSync> sync) {
  std::shared_ptr<TripleIndexSync> previous;
  {
    std::lock_guard guard(installed_mu());
    previous = std::exchange(installed(), std::move(sync));
  }
  // Stopped outside the lock, as stop() waits for the queued work and would otherwise block every
  // report until then. Callers still holding the old instance can call it, but it queues nothing
  // more.
  if (previous) previous->stop();
}

void report_facts_changed(const std::string& novel_id, const std::vector<std::string>& fact_ids) {
  if (auto sync = triple_index_sync()) sync->facts_changed(novel_id, fact_ids);
}

void report_novel_facts_changed(const std::string& novel_id) {
  if (auto sync = triple_index_sync()) sync->novel_changed(novel_id);
}

}  // namespace vellumor::application
