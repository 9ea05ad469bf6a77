// The staged chapter pipeline on a real SQLite file of a 2000-chapter book,
// with the persistence queue's writer running and instant fakes for the
// model (model time excluded). Targets: run_chapter under 50 ms of the
// engine's own time per chapter; the composer road's streaming under 50 µs
// per chunk for 8000 characters in 2000 chunks.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "application/planning/chapter_planning_policy.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/prose_composer.h"
#include "engine/runtime/guardrails/policy_validator.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"

namespace {

using namespace vellumor;
using namespace vellumor::engine::pipeline;
using Json = nlohmann::ordered_json;

constexpr int kChapters = 2000;
constexpr int kStreamChunks = 2000;
constexpr int kStreamChars = 8000;

std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int idx = 0; idx < times; ++idx) text += unit;
  return text;
}

// Answers the chapter in `chunks` pieces through the request's sink.
class InstantComposer final : public ProseComposer {
 public:
  InstantComposer(int characters, int chunks) {
    const std::string sentence =
        "林舟推开房门，雨声顺着屋檐落下。他没有回头，只把账本塞进怀里。\n";  // 32 chars
    for (int count = 0; count < characters; count += 32) text_ += sentence;
    const std::size_t piece = text_.size() / static_cast<std::size_t>(chunks);
    for (int idx = 1; idx <= chunks; ++idx) {
      // Cut on code point boundaries: the sentence is three bytes per character
      // but for its line feed, so a cut moves back to a lead byte.
      std::size_t end = idx == chunks ? text_.size() : piece * static_cast<std::size_t>(idx);
      while (end < text_.size() && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) --end;
      cuts_.push_back(end);
    }
  }
  ProseCompositionResult compose(const ProseCompositionRequest& request) override {
    std::string accumulated;
    std::size_t from = 0;
    for (const std::size_t end : cuts_) {
      if (request.stop_checker && request.stop_checker()) return {"", false, "s"};
      accumulated.append(text_, from, end - from);
      from = end;
      if (request.stream_sink) request.stream_sink(accumulated);
    }
    return {accumulated, false, "s"};
  }

 private:
  std::string text_;
  std::vector<std::size_t> cuts_;
};

// A 2000-chapter book: chapter nodes with seven-section plans, chapters 1 to
// 1999 written and completed, chapter 2000 waiting.
class Book {
 public:
  Book() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vellumor-bench-pipeline-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    db_ = std::make_unique<persistence::DatabaseConnection>(
        (dir_ / "data" / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                      "backend" / "infrastructure" / "persistence" /
                                                      "database");
    auto& queue = persistence::get_persistence_queue();
    queue.initialize();
    persistence::register_persistence_handlers(queue, *db_);
    queue.start_consumer();

    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO novels (id, title, autopilot_status) VALUES ('n1', '长书', 'stopped')");
    connection.commit();
    nodes_ = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    const std::string plan = application::render_chapter_execution_plan(Json::object());
    std::vector<domain::StoryNode> nodes;
    for (int number = 1; number <= kChapters; ++number) {
      domain::StoryNode node("chapter-n1-chapter-" + std::to_string(number), "n1",
                             domain::NodeType::kChapter, number,
                             "第" + std::to_string(number) + "章", number);
      node.outline = plan;
      nodes.push_back(std::move(node));
    }
    nodes_->save_batch(nodes);
    const std::string text = repeat("旧章正文。", 600);
    connection.execute("BEGIN");
    for (int number = 1; number < kChapters; ++number) {
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count) "
          "VALUES (?, 'n1', ?, ?, ?, 'completed', 3000)",
          nlohmann::json::array(
              {"chapter-n1-chapter-" + std::to_string(number), number, "章", text}));
    }
    connection.commit();
    chapters_ = std::make_shared<persistence::SqliteChapterRepository>(*db_);
    rows_ = std::make_shared<persistence::SqliteChapterRowIndex>(*db_);
    novels_ = std::make_shared<persistence::SqliteNovelRepository>(*db_);
    foreshadowing_ = std::make_shared<persistence::SqliteForeshadowingRepository>(*db_);
    validator_ = std::make_shared<engine::guardrails::PolicyValidator>();
  }
  ~Book() {
    persistence::get_persistence_queue().stop_consumer();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  PipelineContext context(std::shared_ptr<ProseComposer> composer) const {
    PipelineContext ctx;
    ctx.novel_id = "n1";
    ctx.story_node_repo = nodes_;
    ctx.chapter_repository = chapters_;
    ctx.chapter_row_index = rows_;
    ctx.novel_repository = novels_;
    ctx.foreshadowing_repository = foreshadowing_;
    ctx.llm_service = std::make_shared<llm::MockProvider>();
    ctx.policy_validator = validator_;
    ctx.prose_composer = std::move(composer);
    ctx.writing_progress_sink = [](const std::string&, const std::string&, const Json& payload) {
      benchmark::DoNotOptimize(payload.size());
    };
    return ctx;
  }
  // Chapter 2000 waits to be written again.
  void reopen_last_chapter() {
    persistence::get_persistence_queue().push_and_wait(
        "execute_sql",
        nlohmann::json{{"sql", "DELETE FROM chapters WHERE novel_id = 'n1' AND number = ?"},
                       {"params", nlohmann::json::array({kChapters})}},
        std::chrono::seconds(10));
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<persistence::DatabaseConnection> db_;
  std::shared_ptr<persistence::SqliteStoryNodeRepository> nodes_;
  std::shared_ptr<persistence::SqliteChapterRepository> chapters_;
  std::shared_ptr<persistence::SqliteChapterRowIndex> rows_;
  std::shared_ptr<persistence::SqliteNovelRepository> novels_;
  std::shared_ptr<persistence::SqliteForeshadowingRepository> foreshadowing_;
  std::shared_ptr<engine::guardrails::PolicyValidator> validator_;
};

Book& book() {
  static Book instance;
  return instance;
}

// One whole chapter run: find among 2000 chapters, plan, context, prose
// (3000 characters in 300 chunks), rule-based check, save through the writer,
// the after-save steps and the snapshot.
void BM_RunChapter2000ChapterBook(benchmark::State& state) {
  Book& shelf = book();
  auto composer = std::make_shared<InstantComposer>(3000, 300);
  for (auto _ : state) {
    state.PauseTiming();
    shelf.reopen_last_chapter();
    auto ctx = shelf.context(composer);
    BaseStoryPipeline pipeline;
    state.ResumeTiming();
    const PipelineResult result = pipeline.run_chapter(ctx);
    if (!result.success || result.chapter_number != kChapters)
      state.SkipWithError(result.error.value_or("wrong chapter").c_str());
  }
}
BENCHMARK(BM_RunChapter2000ChapterBook)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

// The generate step alone on the composer road: 8000 characters in 2000
// chunks, each handed to the throttled snapshot and progress sink.
void BM_ComposerStreamPerChunk(benchmark::State& state) {
  Book& shelf = book();
  auto composer = std::make_shared<InstantComposer>(kStreamChars, kStreamChunks);
  for (auto _ : state) {
    auto ctx = shelf.context(composer);
    ctx.chapter_number = kChapters;
    BaseStoryPipeline pipeline;
    benchmark::DoNotOptimize(pipeline.step_generate(ctx).passed);
  }
  // Seconds per chunk (shown with its SI prefix, e.g. "3.2u").
  state.counters["time_per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kStreamChunks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ComposerStreamPerChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
