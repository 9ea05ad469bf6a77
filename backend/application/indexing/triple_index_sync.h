#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::persistence {
class DatabaseConnection;
struct FactSearchRow;
}  // namespace vellumor::persistence

namespace vellumor::application {

class TripleIndexingService;

// Keeps each novel's triple index in step with its facts, in the
// background: a saved fact is embedded and stored, a deleted fact's vector
// dropped, so the knowledge search finds a fact moments after it is saved
// and never indexes anything itself.
//
// Two kinds of work, queued per novel and run one novel at a time on one
// background thread:
// - `facts_changed`: the named facts are read by id and indexed again; ids
//   without a fact lose their vector.
// - `novel_changed`: the whole novel is compared with its index (by stored
//   payload) and only what differs is embedded or dropped.
// Failures (no vector features, an embedding error) are logged and the work
// dropped; the next change or search schedules the novel again.
//
// Thread safe.
class TripleIndexSync {
 public:
  // The index to keep, or null when vector features are off now.
  using IndexSource = std::function<std::shared_ptr<TripleIndexingService>()>;
  // The database to read facts from; must outlive the sync.
  using DatabaseSource = std::function<persistence::DatabaseConnection&()>;

  TripleIndexSync(DatabaseSource database, IndexSource index);
  TripleIndexSync(const TripleIndexSync&) = delete;
  TripleIndexSync& operator=(const TripleIndexSync&) = delete;
  // Finishes the queued work, then stops.
  ~TripleIndexSync();

  void facts_changed(const std::string& novel_id, const std::vector<std::string>& fact_ids);
  void novel_changed(const std::string& novel_id);
  // Schedules `novel_changed` when the novel was not compared with its
  // index in the last kRecheckInterval: an index made before this process
  // started, or missing changes of a writer that reports nothing, is brought
  // up to date after the novel's next search.
  void ensure_reconciled(const std::string& novel_id);
  static constexpr std::chrono::minutes kRecheckInterval{2};
  // Blocks until nothing is queued or running.
  void wait_idle();
  // Finishes the queued work and ends the thread; later calls queue nothing.
  void stop();

 private:
  struct Job {
    bool whole = false;
    std::set<std::string> ids;
  };
  void run();
  void process(const std::string& novel_id, const Job& job);
  void index_rows(TripleIndexingService& index, const std::string& novel_id, const Job& job);

  DatabaseSource database_;
  IndexSource index_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> order_;                // guarded by mu_: novels with queued work
  std::unordered_map<std::string, Job> queued_;  // guarded by mu_
  std::unordered_map<std::string, std::chrono::steady_clock::time_point>
      compared_;              // guarded by mu_
  bool running_job_ = false;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::thread worker_;
};

// The index record of a fact: its own words (not the ids of bound entities,
// which mean nothing to an embedder), its chapter and confidence.
nlohmann::json triple_index_record(const persistence::FactSearchRow& fact);

// The process's sync, or null before `install_triple_index_sync`.
std::shared_ptr<TripleIndexSync> triple_index_sync();
void install_triple_index_sync(std::shared_ptr<TripleIndexSync> sync);
// Reports saved or deleted facts to the installed sync; nothing without one.
void report_facts_changed(const std::string& novel_id, const std::vector<std::string>& fact_ids);
void report_novel_facts_changed(const std::string& novel_id);

}  // namespace vellumor::application
