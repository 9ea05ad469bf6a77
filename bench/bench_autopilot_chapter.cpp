// The autopilot's chapter loop on a real SQLite file of a 2,000-chapter book
// (3 million characters), with instant fakes for the model side: the
// writer's pipeline answers its chapter at once and the two AI reviews of the
// audit are already answered (parked as after the AI request panel).
//
// Targets: one writing pass plus one audit pass under 100 ms CPU; the pass
// runs a fixed, small number of statements whatever the book's length (the
// chapter statistics are one aggregate, the audited chapter is the only text
// read); RSS after 200 write-and-audit passes within 10 MB of after 20; the
// live chapter snapshot pushed at most once per 0.15 s per book while a beat
// streams, each push touching only that book's record and the heartbeat.
// The story-state work each stored chapter adds (emotion ledger into the
// head checkpoint, evolution snapshot, the extracted state applied once) is
// measured apart, its model answers instant, on the same book with a bible
// of 300 characters, 500 hooks and 2,000 timeline events, and beside it on a
// 20-chapter book of the same proportions.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "application/ai/invocation/variable_hub_port.h"
#include "application/analysis/state_application.h"
#include "application/analysis/state_extractor.h"
#include "application/analysis/state_updater.h"
#include "application/evolution/evolution_action_extractor.h"
#include "application/evolution/evolution_snapshot_service.h"
#include "common/text/word_count.h"
#include "domain/bible/bible.h"
#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/novel/novel.h"
#include "domain/ports/llm_service.h"
#include "domain/structure/story_node.h"
#include "domain/timeline/timeline_registry.h"
#include "engine/infrastructure/memory_orchestrator.h"
#include "engine/pipeline/pipeline_context.h"
#include "engine/pipeline/step_result.h"
#include "engine/runtime/autopilot/audit_stage.h"
#include "engine/runtime/autopilot/beat_streaming.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/writing_stage.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace {

using namespace vellumor;
using Json = nlohmann::ordered_json;

constexpr int kChapters = 2000;
constexpr int kCharactersPerChapter = 1500;  // 2,000 × 1,500 = 3 million characters
constexpr int kProgressReports = 40;  // the pipeline's step and stream reports of one chapter
constexpr int kOtherBooks = 50;       // records in the dictionary beside the streaming book

std::string chapter_text(int seed) {
  const std::string sentence =
      "林舟推开房门，雨声顺着屋檐落下。他没有回头，只把账本塞进怀里。";  // 30 characters
  std::string text = fmt::format("第{}章。", seed);
  while (static_cast<int>(text.size() / 3) < kCharactersPerChapter) text += sentence;
  return text;
}

// The Hub's writes are kept by the real Hub elsewhere; here a write is
// accepted and dropped, and nothing else is asked of it.
class DroppingHub final : public application::invocation::VariableHubPort {
 public:
  std::vector<domain::VariableBinding> get_bindings(const std::string&, const std::string&,
                                                    const std::string&) override {
    return {};
  }
  void set_bindings(const std::string&, const std::string&, const std::string&,
                    const std::vector<domain::VariableBinding>&) override {}
  std::optional<int> set_value(const application::invocation::HubValueWrite& write) override {
    benchmark::DoNotOptimize(write.key.size());
    return 1;
  }
  std::optional<std::string> definition_display_name(const std::string&) override {
    return std::nullopt;
  }
  domain::VariablePlan resolve(
      const domain::InvocationDefinition&, const domain::JsonMap&, const domain::JsonMap&,
      const std::optional<std::vector<domain::VariableBinding>>&) override {
    return {};
  }
  domain::JsonMap build_prompt_render_variables(const domain::VariablePlan&) override { return {}; }
  domain::JsonMap aliases_with_dotted_variables(const domain::JsonMap& aliases) override {
    return aliases;
  }
  std::optional<domain::JsonMap> extract_path_value(const domain::JsonMap&,
                                                    const std::string&) override {
    return std::nullopt;
  }
  application::invocation::DeclaredBindings derive_prompt_declared_input_bindings(
      const std::vector<domain::VariableBinding>&, const std::string&,
      const std::string&) override {
    return {};
  }
};

// Counts the dictionary's writes per key around the process's own dictionary.
class CountingDict final : public runtime::SharedDict {
 public:
  std::map<std::string, long long> writes;
  std::optional<Json> get(std::string_view key) override { return inner_.get(key); }
  void set(std::string_view key, Json value) override {
    ++writes[std::string(key)];
    inner_.set(key, std::move(value));
  }
  bool erase(std::string_view key) override {
    ++writes[std::string(key)];
    return inner_.erase(key);
  }
  std::vector<std::string> keys(std::string_view prefix) override { return inner_.keys(prefix); }
  bool merge(std::string_view key, const Json& fields,
             const runtime::MergeOptions& options) override {
    ++writes[std::string(key)];
    return inner_.merge(key, fields, options);
  }
  bool list_add(std::string_view key, std::string_view item) override {
    ++writes[std::string(key)];
    return inner_.list_add(key, item);
  }
  bool list_remove(std::string_view key, std::string_view item) override {
    ++writes[std::string(key)];
    return inner_.list_remove(key, item);
  }
  long long total() const {
    long long sum = 0;
    for (const auto& [key, count] : writes) sum += count;
    return sum;
  }

 private:
  runtime::LocalSharedDict inner_;
};

// The book: one act of 2,000 chapter nodes, chapters 1 to 1999 completed,
// chapter 2000 waiting to be written.
class Shelf {
 public:
  Shelf() {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("vellumor-bench-autopilot-chapter-{}", ::getpid());
    std::filesystem::remove_all(dir_);
    db_ = std::make_unique<persistence::DatabaseConnection>(
        (dir_ / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                             "infrastructure" / "persistence" / "database");
    application::invocation::install_variable_hub_port(&hub_);
    add_book("b1", "长书", kChapters);
  }
  ~Shelf() {
    application::invocation::install_variable_hub_port(nullptr);
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  persistence::DatabaseConnection& db() { return *db_; }

  // A running book of `chapters` chapter nodes in one act, all but the last
  // chapter completed.
  void add_book(const std::string& id, const std::string& title, int chapters) {
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO novels (id, title, autopilot_status, current_stage, target_chapters, "
        "auto_approve_mode) VALUES (?, ?, 'running', 'writing', 5000, 1)",
        nlohmann::json::array({id, title}));
    connection.commit();
    persistence::SqliteStoryNodeRepository nodes(*db_);
    std::vector<domain::StoryNode> tree;
    tree.emplace_back(id + "-act-1", id, domain::NodeType::kAct, 1, "第一幕", 0);
    for (int number = 1; number <= chapters; ++number) {
      domain::StoryNode node(fmt::format("{}-ch-{}", id, number), id, domain::NodeType::kChapter,
                             number, fmt::format("第{}章", number), number);
      node.parent_id = id + "-act-1";
      tree.push_back(std::move(node));
    }
    nodes.save_batch(tree);
    // Each text with its word count, as every store of the program writes
    // it (and the start fills it for rows that lack it): the book's figures
    // then never count a text again.
    connection.execute("BEGIN", nlohmann::json::array());
    for (int number = 1; number <= chapters; ++number) {
      const std::string text = chapter_text(number);
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count, "
          "content_words) VALUES (?, ?, ?, '', ?, ?, ?, ?)",
          nlohmann::json::array({fmt::format("{}-ch-{}", id, number), id, number, text,
                                 number < chapters ? "completed" : "draft", kCharactersPerChapter,
                                 text::count_words(text)}));
    }
    connection.commit();
  }

  // A host whose queued statements are run at once on the bench's thread
  // (the single writer's work stays inside the measured time).
  std::unique_ptr<engine::autopilot::DaemonHost> host(std::shared_ptr<runtime::SharedDict> dict) {
    engine::autopilot::DaemonDependencies deps;
    // The tree is read by the audit's tail (the volumes of the macro
    // diagnosis trigger), as in the worker.
    deps.story_node_repo = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    // The anti-AI scan's report of a clean chapter, at once.
    deps.anti_ai_scan = [](const std::string&, int, const std::string& text) {
      benchmark::DoNotOptimize(text.size());
      return std::optional<Json>(
          Json{{"metrics", {{"overall_assessment", "纯净"}, {"total_hits", 0}}}});
    };
    engine::autopilot::DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = std::move(dict);
    io.push_command = [this](std::string_view type, const nlohmann::json& payload) {
      if (type != "execute_sql") return true;
      auto& writer = db_->get_connection();
      writer.execute(payload["sql"].get<std::string>(), payload["params"]);
      writer.commit();
      return true;
    };
    return std::make_unique<engine::autopilot::DaemonHost>(deps, io);
  }

  // Chapter 2000 waits again, as before the first pass.
  void reopen_last_chapter() {
    auto& connection = db_->get_connection();
    connection.execute("UPDATE chapters SET status = 'draft' WHERE novel_id = 'b1' AND number = ?",
                       nlohmann::json::array({kChapters}));
    connection.commit();
  }

 private:
  // The bench's own thread is the book's only writer: repositories that
  // route their writes to the single writer write directly here.
  persistence::SqliteWritesBypass direct_;
  std::filesystem::path dir_;
  std::unique_ptr<persistence::DatabaseConnection> db_;
  DroppingHub hub_;
};

Shelf& shelf() {
  static Shelf instance;
  return instance;
}

domain::Novel running_book() {
  domain::Novel book(domain::NovelId("b1"), "长书", "作者", 5000);
  book.autopilot_status = domain::AutopilotStatus::kRunning;
  book.current_stage = domain::NovelStage::kWriting;
  book.auto_approve_mode = true;
  book.current_auto_chapters = kChapters - 1;
  return book;
}

// The instant pipeline: its progress reports, the chapter stored through the
// host's writer, and a result with the after-chapter snapshot of its text.
engine::pipeline::PipelineResult instant_chapter(engine::autopilot::DaemonHost& host,
                                                 engine::pipeline::PipelineContext& context,
                                                 const std::string& text) {
  for (int report = 0; report < kProgressReports; ++report) {
    context.writing_progress_sink(
        report == 0 ? "chapter_found" : "generate", "生成正文",
        Json{{"wave", report == 0 ? 1 : 4}, {"generated_chars", report * 40}});
  }
  host.queue_sql(
      "UPDATE chapters SET content = ?, status = 'completed', word_count = ?, content_words = ?, "
      "content_words_turn = content_words_turn + 1 WHERE novel_id = 'b1' AND number = ?",
      nlohmann::json::array({text, kCharactersPerChapter, text::count_words(text), kChapters}));
  engine::pipeline::PipelineResult result;
  result.chapter_number = kChapters;
  result.content = text;
  result.word_count = kCharactersPerChapter;
  result.tension = 62;
  result.audit_snapshot =
      Json{{"drift_alert", false},  {"similarity_score", nullptr}, {"narrative_sync_ok", true},
           {"vector_stored", true}, {"foreshadow_stored", true},   {"triples_extracted", true}};
  return result;
}

// Both reviews of the audit answered for the chapter, as the panel leaves them.
void park_reviews(engine::autopilot::DaemonHost& host) {
  host.update_shared_state(
      "b1", Json{{"autopilot_pending_audit_chapter_number", kChapters},
                 {"autopilot_pending_audit_report", Json{{"risk_flags", Json::array()}}},
                 {"autopilot_pending_aftermath_chapter_number", kChapters},
                 {"autopilot_pending_aftermath_payload", Json{{"摘要", "雨停。"}}}});
}

// One writing pass and one audit pass of chapter 2000; false when the pass
// did not end as a normal audited chapter.
bool write_and_audit(engine::autopilot::DaemonHost& host, const std::string& text) {
  domain::Novel book = running_book();
  engine::autopilot::run_story_pipeline_writing(host, book,
                                                [&](engine::pipeline::PipelineContext& context) {
                                                  return instant_chapter(host, context, text);
                                                });
  if (book.current_stage != domain::NovelStage::kAuditing) return false;
  park_reviews(host);
  engine::autopilot::run_chapter_audit(host, book);
  return book.current_stage == domain::NovelStage::kWriting &&
         book.last_audit_chapter_number == kChapters;
}

long long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  long long resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_WriteAndAuditOneChapter(benchmark::State& state) {
  Shelf& books = shelf();
  auto host = books.host(std::make_shared<runtime::LocalSharedDict>());
  const std::string text = chapter_text(kChapters);
  std::uint64_t statements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    books.reopen_last_chapter();
    const std::uint64_t before = books.db().get_connection().statements_run();
    state.ResumeTiming();
    if (!write_and_audit(*host, text)) {
      state.SkipWithError("the pass did not audit chapter 2000");
      break;
    }
    state.PauseTiming();
    statements += books.db().get_connection().statements_run() - before;
    state.ResumeTiming();
  }
  state.counters["statements_per_pass"] =
      benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kAvgIterations);
  state.counters["pending_left"] = static_cast<double>(
      host->pending_story_pipeline_aftermath().size() + host->pending_chapter_micro_beats().size());
}
BENCHMARK(BM_WriteAndAuditOneChapter)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(50);

// Memory over many passes: the pending maps are emptied by each audit and
// nothing grows with the chapters written.
void BM_ResidentMemoryOver200Passes(benchmark::State& state) {
  Shelf& books = shelf();
  const std::string text = chapter_text(kChapters);
  double growth_mb = 0;
  for (auto _ : state) {
    auto host = books.host(std::make_shared<runtime::LocalSharedDict>());
    long long after_20 = 0;
    for (int pass = 1; pass <= 200; ++pass) {
      books.reopen_last_chapter();
      if (!write_and_audit(*host, text)) {
        state.SkipWithError("the pass did not audit chapter 2000");
        return;
      }
      if (pass == 20) after_20 = resident_bytes();
    }
    growth_mb = static_cast<double>(resident_bytes() - after_20) / (1024.0 * 1024.0);
  }
  state.counters["rss_growth_mb_20_to_200"] = growth_mb;
}
BENCHMARK(BM_ResidentMemoryOver200Passes)->Unit(benchmark::kMillisecond)->Iterations(1);

// A beat streamed in 400 pieces over about 0.6 s: the live snapshot is
// pushed at most once per 0.15 s (plus the closing push), and each push
// writes the streaming book's record and the heartbeat, never the other
// books' records.
class PacedOrchestrator final : public engine::pipeline::AutopilotInvocationOrchestrator {
 public:
  domain::InvocationResult prepare(const engine::pipeline::AutopilotInvocationIntent&) override {
    domain::InvocationResult prepared;
    prepared.session.id = "s1";
    prepared.session.status = domain::InvocationSessionStatus::kPromptCompiled;
    return prepared;
  }
  engine::pipeline::AutopilotInvocationOutcome complete_prepared(
      const engine::pipeline::AutopilotInvocationIntent&, domain::InvocationResult&) override {
    return {};
  }
  engine::pipeline::AutopilotInvocationOutcome generate_prepared_streaming(
      const engine::pipeline::AutopilotInvocationIntent&, domain::InvocationResult&,
      const domain::GenerationConfig&,
      const engine::pipeline::InvocationChunkCallback& on_chunk) override {
    std::string text;
    for (int piece = 0; piece < 400; ++piece) {
      text += "雨声落下。";
      if (!on_chunk("雨声落下。", text)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    engine::pipeline::AutopilotInvocationOutcome outcome;
    outcome.accepted_content = text;
    outcome.status = "completed";
    return outcome;
  }
};

void BM_SnapshotPushesWhileABeatStreams(benchmark::State& state) {
  Shelf& books = shelf();
  auto dict = std::make_shared<CountingDict>();
  auto host = books.host(dict);
  for (int other = 0; other < kOtherBooks; ++other) {
    host->update_shared_state(fmt::format("other-{}", other), Json{{"current_stage", "writing"}});
  }
  host->update_shared_state("b1", Json{{"current_stage", "writing"}});
  PacedOrchestrator orchestrator;
  engine::pipeline::AutopilotInvocationIntent intent;
  intent.novel_id = "b1";
  double pushes_per_second = 0;
  double other_writes = 0;
  double writes_per_push = 0;
  for (auto _ : state) {
    dict->writes.clear();
    domain::Novel book = running_book();
    const auto started = std::chrono::steady_clock::now();
    const std::string text = engine::autopilot::stream_prepared_beat(
        *host, book, orchestrator, intent, domain::GenerationConfig{}, "");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    benchmark::DoNotOptimize(text.size());
    const double pushes = static_cast<double>(dict->writes["novel:b1"]);
    pushes_per_second = pushes / seconds;
    writes_per_push = pushes > 0 ? static_cast<double>(dict->total()) / pushes : 0;
    other_writes = 0;
    for (const auto& [key, count] : dict->writes) {
      if (key.rfind("novel:other-", 0) == 0) other_writes += static_cast<double>(count);
    }
    state.counters["pushes"] = pushes;
    state.counters["stream_seconds"] = seconds;
  }
  // At most one per 0.15 s: below 6.7 per second (the closing push adds one).
  state.counters["pushes_per_second"] = pushes_per_second;
  state.counters["dict_writes_per_push"] = writes_per_push;
  state.counters["other_books_writes"] = other_writes;
}
BENCHMARK(BM_SnapshotPushesWhileABeatStreams)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Answers the ledger and the chapter-state extractions at once, each state
// with a character, a hook and an event of its own.
class InstantStateModel final : public domain::LLMService {
 public:
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig&) override {
    const std::string n = std::to_string(++calls_);
    if (prompt.system().find("情绪账本") != std::string::npos) {
      return domain::GenerationResult(
          Json{{"wounds", {{{"description", "失去旧友" + n}, {"impact", "沉郁"}}}},
               {"boons", {{{"description", "得到账本" + n}, {"value", "线索"}}}},
               {"power_shifts", Json::array()},
               {"open_loops",
                {{{"description", "谁拿走了钥匙" + n}, {"hint", "井边"}, {"urgency", 0.6}}}},
               {"resolved_loops", Json::array()}}
              .dump(),
          domain::TokenUsage(1, 1));
    }
    Json state = {
        {"new_characters", {{{"name", "过客" + n}, {"description", "渡口的过客"}}}},
        {"character_actions", Json::array()},
        {"relationship_changes", Json::array()},
        {"foreshadowing_planted", {{{"description", "井底的钟声" + n}, {"importance", "high"}}}},
        {"foreshadowing_resolved", Json::array()},
        {"events", {{{"description", "夜探渡口" + n}}}},
        {"timeline_events",
         {{{"event", "夜探渡口" + n}, {"timestamp", "三更"}, {"timestamp_type", "vague"}}}},
        {"advanced_storylines", Json::array()},
        {"new_storylines", Json::array()}};
    return domain::GenerationResult(state.dump(), domain::TokenUsage(1, 1));
  }
  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&,
                       const domain::TextSink&) override {}

 private:
  int calls_ = 0;
};

// A book's story state at its last chapter: a bible, a foreshadowing ledger
// and a timeline as long as such a book's (at 2,000 chapters 300 characters,
// 500 hooks and 2,000 events), and the shipped prompt library.
struct StoryStateShelf {
  StoryStateShelf(const std::string& novel, int chapters)
      : novel(novel),
        chapters(chapters),
        bibles(shelf().db()),
        foreshadowing(shelf().db()),
        timeline(shelf().db()),
        snapshots(shelf().db()) {
    auto& db = shelf().db();
    if (novel != "b1") shelf().add_book(novel, "短书", chapters);
    const auto source = std::filesystem::path(VELLUMOR_SOURCE_DIR);
    manager = std::make_unique<infrastructure::prompts::PromptManager>(
        &db, source / "backend" / "prompt_packages");
    registry =
        std::make_unique<infrastructure::prompts::PromptRegistry>(manager.get(), nullptr, 3600);
    domain::bible::Bible bible(novel + "-bible", domain::NovelId(novel));
    for (int i = 0; i < chapters * 3 / 20; ++i) {
      bible.add_character(
          domain::bible::Character(domain::CharacterId(fmt::format("{}-char-{}", novel, i)),
                                   fmt::format("人物{}", i), "书中人物"));
    }
    bibles.save(bible);
    foreshadowing.change(domain::NovelId(novel), [&](domain::ForeshadowingRegistry& ledger) {
      for (int i = 0; i < chapters / 4; ++i) {
        const int planted = 1 + i * 3;
        ledger.register_(domain::Foreshadowing(
            fmt::format("{}-hook-{}", novel, i), planted, fmt::format("旧伏笔{}", i),
            domain::ImportanceLevel::kMedium, domain::ForeshadowingStatus::kPlanted, planted + 10));
      }
    });
    domain::TimelineRegistry events(novel + "-timeline", domain::NovelId(novel));
    for (int number = 1; number < chapters; ++number) {
      events.add_event(domain::TimelineEvent(fmt::format("{}-event-{}", novel, number), number,
                                             fmt::format("第{}章的事", number), "某日", "vague"));
    }
    timeline.save(events);
  }

  std::string novel;
  int chapters;
  std::unique_ptr<infrastructure::prompts::PromptManager> manager;
  std::unique_ptr<infrastructure::prompts::PromptRegistry> registry;
  persistence::SqliteBibleRepository bibles;
  persistence::SqliteForeshadowingRepository foreshadowing;
  persistence::SqliteTimelineRepository timeline;
  persistence::SqliteEvolutionRepository snapshots;
};

// One stored chapter's added story-state work, model answers instant: the
// ledger merged into the head checkpoint, the chapter's evolution snapshot,
// and its state extracted and applied once (a second digest of the same
// text, as the audit's calibration does, claims nothing and calls nothing).
// At the last chapter of the long book and of a 20-chapter one: the work
// should cost what the chapter adds, not what the book holds.
void BM_AddedStoryStateWorkPerChapter(benchmark::State& state) {
  static StoryStateShelf long_book("b1", kChapters);
  static StoryStateShelf short_book("b20", 20);
  StoryStateShelf& story = state.range(0) == kChapters ? long_book : short_book;
  auto& db = shelf().db();
  auto model = std::make_shared<InstantStateModel>();
  application::StateExtractorImpl extractor(model, "bench-model", story.registry.get());
  application::StateUpdaterImpl updater(application::StateUpdaterStores{
      &story.bibles, &story.foreshadowing, &story.timeline, nullptr, nullptr, nullptr, {}});
  application::ChapterStateApplication states(extractor, updater, db);
  application::evolution::EvolutionActionExtractorImpl actions;
  application::evolution::EvolutionSnapshotServiceImpl evolution(story.snapshots, actions);
  int pass = 0;
  for (auto _ : state) {
    const std::string text = chapter_text(story.chapters) + fmt::format("（第{}稿）", ++pass);
    engine::MemoryOrchestratorParts parts;
    parts.handle.emplace(db);
    parts.llm_service = model;
    parts.prompts = story.registry.get();
    engine::MemoryOrchestratorImpl memory(std::move(parts));
    benchmark::DoNotOptimize(
        memory.update_emotion_ledger(engine::StoryId(story.novel), story.chapters, text));
    benchmark::DoNotOptimize(evolution.build_after_chapter_saved(story.novel, story.chapters, text,
                                                                 "main", Json::object()));
    if (!states.apply_once(story.novel, story.chapters, text)["applied"].get<bool>() ||
        states.apply_once(story.novel, story.chapters, text)["applied"].get<bool>()) {
      state.SkipWithError("the chapter's state was not applied exactly once");
      break;
    }
  }
}
BENCHMARK(BM_AddedStoryStateWorkPerChapter)
    ->Arg(kChapters)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
