/*
 * Serves reads of a novel's live state as JSON: its lists, the knowledge-graph counts, the summary
 * of all novels and the workbench context. Many getters pass straight through to the shared
 * repository; the workbench, storylines and plot arc turn to the database when memory has nothing,
 * while snapshots and bible go to the database directly. Both workbench paths end in one builder,
 * so a caller sees the same keys whichever source answered. The service keeps only a repository
 * reference and a database pointer, and the process-wide instance at the end of the file is
 * reached under a mutex.
 */
#include "infrastructure/runtime/query/query_service.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/runtime/bootstrap/narrative_sources.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

namespace vellumor::runtime {

namespace {

auto query_service_log() {
  static auto log = logging::get_logger("infrastructure.runtime.query_service");
  return log;
}

// Wraps the rows with the highest chapter number found by a scan, so the list need not be sorted:
// chapters 3, 7, 5 give 7. An empty list gives 1, which the shared path relies on for a novel with
// storylines but no chapters.
Json chronicles_block(Json rows, const std::vector<ChapterSummary>& chapters, const char* note) {
  long long max_chapter = 1;
  if (!chapters.empty()) {
    max_chapter = chapters.front().number;
    for (const auto& chapter : chapters) max_chapter = std::max(max_chapter, chapter.number);
  }
  Json block = Json::object();
  block["rows"] = std::move(rows);
  block["max_chapter_in_book"] = max_chapter;
  block["note"] = note;
  return block;
}

// The one place that lays out the workbench map. The JSON arguments are taken by value and moved
// in, so callers hand over their copies and must not use them afterwards.
Json workbench(const std::string& novel_id, Json chronicles, Json storylines,
               std::optional<Json> plot_arc, std::optional<Json> knowledge, Json foreshadows,
               const std::vector<ChapterSummary>& chapters, bool from_shared_memory) {
  Json digest = Json::array();
  for (const auto& chapter : chapters) digest.push_back(chapter.to_dict());
  Json context = Json::object();
  context["novel_id"] = novel_id;
  context["generated_at"] = timestamps::iso_utc_with_offset();
  context["chronicles"] = std::move(chronicles);
  context["storylines"] = std::move(storylines);
  // An absent arc or knowledge becomes an explicit null, so the key is there in either case and
  // readers need not test for it.
  context["plot_arc"] = plot_arc ? std::move(*plot_arc) : Json();
  context["knowledge"] = knowledge ? std::move(*knowledge) : Json();
  context["foreshadow_ledger"] = std::move(foreshadows);
  Json graph = Json::object();
  graph["total_triples"] = 0;
  graph["by_source"] = Json::object();
  context["knowledge_graph"] = std::move(graph);
  Json macro = Json::object();
  macro["narrative_event_count"] = 0;
  context["macro"] = std::move(macro);
  Json sandbox = Json::object();
  sandbox["bible_character_count"] = 0;
  context["sandbox"] = std::move(sandbox);
  context["chapters_digest"] = std::move(digest);
  context["_from_shared_memory"] = from_shared_memory;
  return context;
}

}  // namespace

// The repository is fixed here, not on first use: the process-wide service is
// read by many request threads at once, and a lazily filled pointer would be
// written by several of them together.
QueryService::QueryService(std::shared_ptr<SharedStateRepository> repository,
                           persistence::DatabaseConnection* database)
    : repository_(repository ? std::move(repository) : get_shared_state_repository()),
      database_(database) {}

SharedStateRepository& QueryService::repository() { return *repository_; }

// The process-wide handle is looked up at each call and not stored. A handle given to the
// constructor is not owned here and must outlive the service.
persistence::DatabaseConnection& QueryService::database() {
  return database_ ? *database_ : persistence::get_database();
}

// Memory answers as soon as it holds storylines or chapters; the two sources are not mixed within
// one context. `_from_shared_memory` in the result tells which one was used.
Json QueryService::get_workbench_context(const std::string& novel_id) {
  if (auto shared = get_shared_workbench_context(novel_id)) return std::move(*shared);
  VLOG_DEBUG(query_service_log(), "共享内存中没有小说 {} 的工作台数据，从数据库加载", novel_id);
  return workbench_from_database(novel_id);
}

std::optional<Json> QueryService::get_shared_workbench_context(const std::string& novel_id) {
  SharedStateRepository& repo = repository();
  Json storylines = repo.get_storylines(novel_id);
  // Every writer stores the chapter list in its summary form, which is the
  // digest's form: a long book's list is served as stored, not read into
  // summaries and written out again.
  std::optional<Json> stored = repo.get_side(novel_id, "chapters");
  Json digest = stored && stored->is_array() ? std::move(*stored) : Json::array();
  // Raised to the highest number while the entries are checked: 1, 2, 5 gives 5. One entry that is
  // not a map with a whole `number` ends the check, because the list can then not be served as it
  // stands.
  long long max_chapter = 0;
  bool as_stored = true;
  for (const auto& chapter : digest) {
    const auto number = chapter.is_object() ? chapter.find("number") : chapter.end();
    if (!chapter.is_object() || number == chapter.end() || !number->is_number_integer()) {
      as_stored = false;
      break;
    }
    max_chapter = std::max(max_chapter, number->get<long long>());
  }
  if (!as_stored) {
    // The check may have stopped halfway, so the partial maximum is dropped and both values are
    // rebuilt from the parsed summaries.
    digest = Json::array();
    max_chapter = 0;
    for (const auto& chapter : repo.get_chapters(novel_id)) {
      digest.push_back(chapter.to_dict());
      max_chapter = std::max(max_chapter, chapter.number);
    }
  }
  // Storylines or chapters alone are enough to answer from memory. Other entries, such as
  // foreshadows or a plot arc, do not count here, so a novel with only those is read from the
  // database.
  if (storylines.empty() && digest.empty()) return std::nullopt;
  Json chronicles = chronicles_block(repo.get_chronicles(novel_id), {}, "剧情节点来自共享内存");
  // The block was built with an empty chapter list and so says 1; the maximum found above replaces
  // it when there are chapters.
  if (!digest.empty()) chronicles["max_chapter_in_book"] = max_chapter;
  Json context =
      workbench(novel_id, std::move(chronicles), std::move(storylines), repo.get_plot_arc(novel_id),
                repo.get_knowledge(novel_id), repo.get_foreshadows(novel_id), {},
                /*from_shared_memory=*/true);
  // Replaces the empty digest that the builder made from its empty chapter list. Passing the list
  // in as summaries would bring back the conversion avoided above.
  context["chapters_digest"] = std::move(digest);
  return context;
}

Json QueryService::workbench_from_database(const std::string& novel_id) {
  // The whole load is one attempt: if any part throws, what was read so far is dropped and the
  // catch returns an empty context with the same keys. The caller gets a map and not an exception,
  // and only the note in `chronicles` tells a failure from an empty novel.
  try {
    StateBootstrap bootstrap(repository_, database_);
    Json storylines = bootstrap._load_storylines(novel_id);
    Json chapter_maps = bootstrap._load_chapters(novel_id);
    Json foreshadows = bootstrap._load_foreshadows(novel_id);
    auto plot_arc = bootstrap._load_plot_arc(novel_id);
    Json chronicles = bootstrap._load_chronicles(novel_id);
    std::vector<ChapterSummary> chapters;
    // The loader returns maps; they are parsed once here, then used for both the highest chapter
    // number and the digest.
    for (const auto& map : chapter_maps) chapters.push_back(ChapterSummary::from_dict(map));
    return workbench(
        novel_id, chronicles_block(std::move(chronicles), chapters, "剧情节点来自数据库"),
        std::move(storylines), std::move(plot_arc), std::nullopt, std::move(foreshadows), chapters,
        /*from_shared_memory=*/false);
  } catch (const std::exception& error) {
    VLOG_ERROR(query_service_log(), "从数据库加载工作台上下文失败: {}, {}", novel_id, error.what());
    return workbench(novel_id, chronicles_block(Json::array(), {}, "加载失败"), Json::array(),
                     std::nullopt, std::nullopt, Json::array(), {}, /*from_shared_memory=*/false);
  }
}

Json QueryService::get_chapters(const std::string& novel_id) {
  Json list = Json::array();
  for (const auto& chapter : repository().get_chapters(novel_id)) list.push_back(chapter.to_dict());
  return list;
}

std::optional<Json> QueryService::get_chapter(const std::string& novel_id,
                                              long long chapter_number) {
  // A linear scan that stops at the first match, so with a duplicate number the earlier entry in
  // the list wins.
  for (const auto& chapter : repository().get_chapters(novel_id)) {
    if (chapter.number == chapter_number) return chapter.to_dict();
  }
  return std::nullopt;
}

Json QueryService::get_foreshadows(const std::string& id) {
  return repository().get_foreshadows(id);
}
Json QueryService::get_storylines(const std::string& id) {
  // Tests whether the entry exists, not whether it has content: a stored empty list is an answer
  // and does not lead to the database.
  if (repository().get_side(id, "storylines")) return repository().get_storylines(id);
  return narrative_state_sources().storylines(database(), id);
}
Json QueryService::get_chronicles(const std::string& id) { return repository().get_chronicles(id); }
Json QueryService::get_triples(const std::string& id) { return repository().get_triples(id); }
// The bible's notes and the snapshots change with every chapter while the
// shared entries hold what the start-up read: the database is the truth.
Json QueryService::get_snapshots(const std::string& id) {
  return narrative_state_sources().snapshots(database(), id);
}
std::optional<Json> QueryService::get_plot_arc(const std::string& id) {
  // Unlike the storylines, the optional itself says whether memory has an arc, so one read is
  // enough.
  if (auto shared = repository().get_plot_arc(id)) return shared;
  return narrative_state_sources().plot_arc(database(), id);
}
std::optional<Json> QueryService::get_knowledge(const std::string& id) {
  return repository().get_knowledge(id);
}
std::optional<Json> QueryService::get_bible(const std::string& id) {
  return narrative_state_sources().bible(database(), id);
}
std::optional<Json> QueryService::get_last_audit(const std::string& id) {
  return repository().get_last_audit(id);
}
std::optional<Json> QueryService::get_audit_progress(const std::string& id) {
  return repository().get_audit_progress(id);
}

// Counted anew from the shared triples at each call. Two triples with source `a` and one with an
// empty source give `by_source` {a: 2, unknown: 1} and a total of 3.
Json QueryService::get_knowledge_graph(const std::string& novel_id) {
  Json triples = repository().get_triples(novel_id);
  Json by_source = Json::object();
  for (const auto& triple : triples) {
    std::string source = "unknown";
    // Entries that are not maps, and sources that are missing, empty or not text, keep "unknown".
    // They are still counted, so the groups add up to `total_triples`.
    if (triple.is_object()) {
      auto it = triple.find("source_type");
      if (it != triple.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        source = it->get<std::string>();
    }
    by_source[source] = by_source.value(source, 0) + 1;
  }
  Json graph = Json::object();
  graph["total_triples"] = triples.size();
  graph["by_source"] = std::move(by_source);
  return graph;
}

bool QueryService::is_daemon_alive() { return repository().is_daemon_alive(); }
std::optional<double> QueryService::get_daemon_heartbeat() {
  return repository().get_daemon_heartbeat();
}
std::vector<std::string> QueryService::get_all_novel_ids() {
  return repository().get_all_novel_ids();
}

Json QueryService::get_all_novels_summary() {
  Json summaries = Json::array();
  for (const auto& id : get_all_novel_ids()) {
    auto state = repository().get_novel_state(id);
    // The ids and the records are separate reads, so a listed novel may have no readable record by
    // now; it is left out and the rest still served.
    if (!state) continue;
    Json summary = Json::object();
    summary["novel_id"] = state->novel_id;
    summary["title"] = state->title;
    summary["autopilot_status"] = state->autopilot_status;
    summary["current_stage"] = state->current_stage;
    summary["current_auto_chapters"] = state->current_auto_chapters;
    summary["target_chapters"] = state->target_chapters;
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

std::optional<std::string> QueryService::get_chapter_content(const std::string&, long long) {
  return std::nullopt;
}

namespace {

std::mutex& query_service_mu() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the slot itself, so callers must hold the mutex for as long as they read
// or assign through it.
std::shared_ptr<QueryService>& query_service_instance() {
  static std::shared_ptr<QueryService> service;  // Guarded by query_service_mu().
  return service;
}

}  // namespace

// Replaces any earlier instance. Threads that already hold the old one keep it alive through their
// own shared pointer and go on reading the repository it was built over.
std::shared_ptr<QueryService> init_query_service(
    std::shared_ptr<SharedStateRepository> repository) {
  std::lock_guard lock(query_service_mu());
  query_service_instance() = std::make_shared<QueryService>(std::move(repository));
  return query_service_instance();
}

// Check and creation happen under one lock, so two threads asking first at the same time get the
// same service.
std::shared_ptr<QueryService> get_query_service() {
  std::lock_guard lock(query_service_mu());
  if (!query_service_instance()) query_service_instance() = std::make_shared<QueryService>();
  return query_service_instance();
}

}  // namespace vellumor::runtime
