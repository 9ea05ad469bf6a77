#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::persistence {
class DatabaseConnection;
struct ChapterStats;
}  // namespace vellumor::persistence

namespace vellumor::runtime {

class SharedStateRepository;

// A novel's autopilot status. Built from the typed runtime record, from a
// record that cannot be read as NovelState (raw), or from the database when
// the shared state has nothing for the novel.
struct NovelStatusResponse {
  std::string novel_id;
  std::string title;
  std::string autopilot_status = "stopped";
  std::string current_stage = "writing";
  std::optional<long long> current_act;
  std::optional<long long> current_chapter_in_act;
  long long current_beat_index = 0;
  long long current_auto_chapters = 0;
  long long max_auto_chapters = 9999;
  long long target_chapters = 0;
  long long target_words_per_chapter = 2500;
  long long target_plan_total_words = 0;
  double last_chapter_tension = 0;
  long long consecutive_error_count = 0;
  long long total_words = 0;
  long long completed_chapters = 0;
  double progress_pct = 0;  // one decimal
  long long manuscript_chapters = 0;
  double progress_pct_manuscript = 0;  // one decimal
  std::optional<long long> current_chapter_number;
  bool needs_review = false;
  bool auto_approve_mode = false;
  Json last_chapter_audit;  // from the record's last_audit_* fields, else null
  Json audit_progress;      // the raw record's, else null
  bool daemon_alive = false;
  std::optional<double> daemon_heartbeat_at;
  bool _from_shared_memory = false;

  // The 27 keys in this order.
  Json to_dict() const;
};

// The read side over the shared state: a novel's status and workbench context
// from memory, with the database as the fall-back when memory has nothing.
//
// Thread safety: any thread; it holds only the repository reference. One
// status map may mix two versions of a record the worker rewrites meanwhile.
class QueryService {
 public:
  // Null arguments: the process-wide repository and database handle.
  explicit QueryService(std::shared_ptr<SharedStateRepository> repository = nullptr,
                        persistence::DatabaseConnection* database = nullptr);

  // nullopt when neither memory nor the database knows the novel.
  std::optional<NovelStatusResponse> get_novel_status(const std::string& novel_id);
  // The response's map with the record's runtime fields, its chapter number,
  // its last audit, a pending AI invocation from the database and the review
  // gate merged in.
  std::optional<Json> get_novel_status_dict(const std::string& novel_id);
  // Never null: {novel_id, generated_at, chronicles{rows, max_chapter_in_book,
  // note}, storylines, plot_arc, knowledge, foreshadow_ledger, knowledge_graph,
  // macro, sandbox, chapters_digest, _from_shared_memory}.
  Json get_workbench_context(const std::string& novel_id);
  // The same from the shared state alone; nullopt when it holds neither
  // storylines nor chapters of the novel.
  std::optional<Json> get_shared_workbench_context(const std::string& novel_id);

  Json get_chapters(const std::string& novel_id);
  std::optional<Json> get_chapter(const std::string& novel_id, long long chapter_number);
  Json get_foreshadows(const std::string& novel_id);
  // The shared entry; a novel the dictionary holds no entry for (no worker
  // has loaded it) is read from the database.
  Json get_storylines(const std::string& novel_id);
  Json get_chronicles(const std::string& novel_id);
  Json get_triples(const std::string& novel_id);
  // As stored now (the database), not as the start-up read them.
  Json get_snapshots(const std::string& novel_id);
  // The shared entry, else the database's arc; nullopt when neither has one.
  std::optional<Json> get_plot_arc(const std::string& novel_id);
  std::optional<Json> get_knowledge(const std::string& novel_id);
  // As stored now (the database); nullopt when the novel has no bible.
  std::optional<Json> get_bible(const std::string& novel_id);
  std::optional<Json> get_last_audit(const std::string& novel_id);
  std::optional<Json> get_audit_progress(const std::string& novel_id);
  // {total_triples, by_source}; a triple without source_type counts as "unknown".
  Json get_knowledge_graph(const std::string& novel_id);
  bool is_daemon_alive();
  std::optional<double> get_daemon_heartbeat();
  std::vector<std::string> get_all_novel_ids();
  // {novel_id, title, autopilot_status, current_stage, current_auto_chapters,
  // target_chapters} per listed novel with a readable record.
  Json get_all_novels_summary();
  // Chapter text is never kept in shared memory.
  std::optional<std::string> get_chapter_content(const std::string& novel_id,
                                                 long long chapter_number);

  SharedStateRepository& repository();

 private:
  std::optional<NovelStatusResponse> status_from_database(const std::string& novel_id);
  // The current chapter rule over the book's chapter rows (one aggregate
  // read); nullopt when it has none or the read fails.
  std::optional<long long> current_chapter_from_database(const std::string& novel_id);
  // Chapter counts and length of the book as stored; nullopt when the read
  // fails or the database has no such book.
  std::optional<persistence::ChapterStats> chapter_stats_from_database(const std::string& novel_id);
  void hydrate_pending_invocation(Json& status);
  // A stopped book whose run the program's end interrupted says so:
  // `autopilot_interrupted_at` and the stop reason. Read from the book's row,
  // which the start-up reset marks and the author's next start or stop clears.
  void mark_interrupted_run(Json& status);
  // A `macro_structure_ready` in a status that waits for review is read
  // again from the structure tree.
  void refresh_macro_structure_ready(Json& status);
  Json workbench_from_database(const std::string& novel_id);
  persistence::DatabaseConnection& database();

  // Set by the constructor and never changed.
  std::shared_ptr<SharedStateRepository> repository_;  // never null
  persistence::DatabaseConnection* database_;
};

// The process-wide service: init_* makes it over `repository`; get_* creates
// one over the process-wide repository on first use.
std::shared_ptr<QueryService> init_query_service(std::shared_ptr<SharedStateRepository> repository);
std::shared_ptr<QueryService> get_query_service();

}  // namespace vellumor::runtime
