// A long book against a short one, in one process: a book of 2,000 chapters
// and one of 20, each chapter 2,000 字 (some 6 KB, past one page, as a
// written book holds it), on one real SQLite file, with the shared state of
// a running backend (both books' chapter summaries loaded, the summaries
// listener installed as the backend installs it). Each operation is timed on
// both books and the ratio long/short printed at the end.
//
// The operations: a chapter save through the chapter service (the row's
// write, then its summary's refresh in the shared state), the book's
// statistics, the chapter counts its status and its audit read, a
// one-chapter read, the book's record (every chapter's text: it grows with
// the book by design, so its figure is per chapter), and one audit pass of
// the autopilot with its model work instant (both reviews answered, as the
// AI request panel leaves them).
//
// Target: save, statistics, chapter counts, chapter read and audit pass
// within 3x of the short book's. The writes run on the bench's thread
// (direct writes), so the single writer's work is inside the measured time.

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "application/ai/invocation/variable_hub_port.h"
#include "application/novels/chapter_service.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "application/novels/novel_stage_store.h"
#include "common/text/code_points.h"
#include "common/text/word_count.h"
#include "domain/novel/novel.h"
#include "domain/structure/story_node.h"
#include "engine/runtime/autopilot/audit_stage.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

namespace {

using namespace vellumor;
using Json = nlohmann::ordered_json;

constexpr int kLong = 2000;
constexpr int kShort = 20;
constexpr int kCharactersPerChapter = 2000;
constexpr int kChaptersPerAct = 20;

std::string book_id(int chapters) { return fmt::format("book-{}", chapters); }

std::string chapter_text(int seed) {
  const std::string sentence =
      "林舟推开房门，雨声顺着屋檐落下。他没有回头，只把账本塞进怀里。";  // 30 characters
  std::string text = fmt::format("第{}章。", seed);
  while (static_cast<int>(text::code_point_length(text)) < kCharactersPerChapter) text += sentence;
  return text;
}

// The Hub's writes of the audit are accepted and dropped.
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

// The backend's listener: a stored chapter refreshes its summary.
class SummariesListener final : public application::ChapterChangeListener {
 public:
  explicit SummariesListener(persistence::DatabaseConnection& db) : db_(db) {}
  void chapters_changed(const std::string& novel_id, std::optional<int> chapter_number) override {
    runtime::refresh_chapter_summaries(
        novel_id, chapter_number ? std::optional<long long>(*chapter_number) : std::nullopt, &db_);
  }

 private:
  persistence::DatabaseConnection& db_;
};

class Shelf {
 public:
  Shelf() {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("vellumor-bench-long-book-{}", ::getpid());
    std::filesystem::remove_all(dir_);
    db_ = std::make_unique<persistence::DatabaseConnection>(
        (dir_ / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                             "infrastructure" / "persistence" / "database");
    application::invocation::install_variable_hub_port(&hub_);
    seed(kShort);
    seed(kLong);
    runtime::init_shared_state_repository(dict_);
    runtime::StateBootstrap(nullptr, db_.get()).load_all();
    listener_ = std::make_unique<SummariesListener>(*db_);
    novels_ = std::make_unique<persistence::SqliteNovelRepository>(*db_);
    chapters_ = std::make_unique<persistence::SqliteChapterRepository>(*db_);
    nodes_ = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    stages_ = std::make_unique<application::SqliteNovelStageStore>(*db_);
  }
  ~Shelf() {
    runtime::init_shared_state_repository(nullptr);
    application::invocation::install_variable_hub_port(nullptr);
    chapters_.reset();
    novels_.reset();
    nodes_.reset();
    stages_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  application::ChapterService chapter_service() {
    application::ChapterServiceSupport support;
    support.chapter_listener = listener_.get();
    return application::ChapterService(*chapters_, *novels_, support);
  }
  application::NovelService novel_service() {
    application::NovelServiceSupport support;
    support.stage_store = stages_.get();
    support.hooks.chapter_listener = listener_.get();
    return application::NovelService(*novels_, *chapters_, nodes_.get(), std::move(support));
  }
  runtime::SharedStateRepository& shared() { return *runtime::get_shared_state_repository(); }
  persistence::DatabaseConnection& database() { return *db_; }

  // A host whose queued statements run at once on the bench's thread.
  std::unique_ptr<engine::autopilot::DaemonHost> host() {
    engine::autopilot::DaemonDependencies deps;
    deps.story_node_repo = nodes_;
    deps.anti_ai_scan = [](const std::string&, int, const std::string& text) {
      benchmark::DoNotOptimize(text.size());
      return std::optional<Json>(
          Json{{"metrics", {{"overall_assessment", "纯净"}, {"total_hits", 0}}}});
    };
    engine::autopilot::DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = dict_;
    io.push_command = [this](std::string_view type, const nlohmann::json& payload) {
      if (type != "execute_sql") return true;
      auto& writer = db_->get_connection();
      writer.execute(payload["sql"].get<std::string>(), payload["params"]);
      writer.commit();
      return true;
    };
    return std::make_unique<engine::autopilot::DaemonHost>(deps, io);
  }

 private:
  // A book as the autopilot leaves it: every chapter written and completed,
  // a chapter node for each under acts of 20, ten acts to a volume.
  void seed(int chapters) {
    const std::string id = book_id(chapters);
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO novels (id, title, author, autopilot_status, current_stage, target_chapters, "
        "auto_approve_mode) VALUES (?, ?, '作者', 'running', 'auditing', 5000, 1)",
        nlohmann::json::array({id, fmt::format("{}章的书", chapters)}));
    connection.commit();
    std::vector<domain::StoryNode> tree;
    const int acts = (chapters + kChaptersPerAct - 1) / kChaptersPerAct;
    for (int volume = 1; volume <= (acts + 9) / 10; ++volume) {
      domain::StoryNode node(fmt::format("{}-vol-{}", id, volume), id, domain::NodeType::kVolume,
                             volume, fmt::format("第{}卷", volume), static_cast<int>(tree.size()));
      node.chapter_start = (volume - 1) * 10 * kChaptersPerAct + 1;
      node.chapter_end = std::min(chapters, volume * 10 * kChaptersPerAct);
      tree.push_back(std::move(node));
    }
    for (int act = 1; act <= acts; ++act) {
      domain::StoryNode node(fmt::format("{}-act-{}", id, act), id, domain::NodeType::kAct, act,
                             fmt::format("第{}幕", act), static_cast<int>(tree.size()));
      node.parent_id = fmt::format("{}-vol-{}", id, (act - 1) / 10 + 1);
      node.chapter_start = (act - 1) * kChaptersPerAct + 1;
      node.chapter_end = std::min(chapters, act * kChaptersPerAct);
      tree.push_back(std::move(node));
    }
    for (int number = 1; number <= chapters; ++number) {
      domain::StoryNode node(fmt::format("{}-ch-{}", id, number), id, domain::NodeType::kChapter,
                             number, fmt::format("第{}章", number), static_cast<int>(tree.size()));
      node.parent_id = fmt::format("{}-act-{}", id, (number - 1) / kChaptersPerAct + 1);
      tree.push_back(std::move(node));
    }
    persistence::SqliteStoryNodeRepository(*db_).save_batch(tree);
    connection.execute("BEGIN", nlohmann::json::array());
    for (int number = 1; number <= chapters; ++number) {
      const std::string text = chapter_text(number);
      // The counts as the chapter store keeps them with the text.
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count, "
          "content_length, "
          "content_words) VALUES (?, ?, ?, ?, ?, 'completed', ?, ?, ?)",
          nlohmann::json::array({fmt::format("{}-ch-{}", id, number), id, number,
                                 fmt::format("第{}章", number), text, text::count_words(text),
                                 text::code_point_length(text), text::count_words(text)}));
    }
    connection.commit();
  }

  persistence::SqliteWritesBypass direct_;
  std::filesystem::path dir_;
  std::unique_ptr<persistence::DatabaseConnection> db_;
  std::shared_ptr<runtime::LocalSharedDict> dict_ = std::make_shared<runtime::LocalSharedDict>();
  std::unique_ptr<SummariesListener> listener_;
  std::unique_ptr<persistence::SqliteNovelRepository> novels_;
  std::unique_ptr<persistence::SqliteChapterRepository> chapters_;
  std::shared_ptr<persistence::SqliteStoryNodeRepository> nodes_;
  std::unique_ptr<application::SqliteNovelStageStore> stages_;
  DroppingHub hub_;
};

Shelf& shelf() {
  static Shelf instance;
  return instance;
}

// A save of a chapter in the middle of the book, its text changed each time.
void BM_ChapterSave(benchmark::State& state) {
  const int chapters = static_cast<int>(state.range(0));
  const std::string id = book_id(chapters);
  auto service = shelf().chapter_service();
  const std::string text = chapter_text(0);
  const int number = chapters / 2;
  long long round = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        service.update_chapter_by_novel_and_number(id, number, text + std::to_string(++round)));
  }
  const auto summaries = shelf().shared().get_chapters(id);
  if (summaries.size() != static_cast<std::size_t>(chapters) ||
      summaries[static_cast<std::size_t>(number - 1)].word_count != text::count_words(text + "1")) {
    state.SkipWithError("the saved chapter's summary was not refreshed");
  }
}

void BM_BookStatistics(benchmark::State& state) {
  const int chapters = static_cast<int>(state.range(0));
  auto service = shelf().novel_service();
  for (auto _ : state) {
    const auto stats = service.get_novel_statistics(book_id(chapters));
    if (stats.total_chapters != chapters) state.SkipWithError("wrong chapter count");
    benchmark::DoNotOptimize(stats.total_words);
  }
}

// The chapter counts the status of a running book and its audit pass read.
void BM_ChapterCounts(benchmark::State& state) {
  const int chapters = static_cast<int>(state.range(0));
  persistence::AutopilotReads reads(shelf().database());
  for (auto _ : state) {
    const auto stats = reads.chapter_stats(book_id(chapters));
    if (stats.completed_chapters != chapters) state.SkipWithError("wrong chapter count");
    benchmark::DoNotOptimize(stats.total_words);
  }
}

void BM_ChapterRead(benchmark::State& state) {
  const int chapters = static_cast<int>(state.range(0));
  auto service = shelf().chapter_service();
  for (auto _ : state) {
    auto chapter = service.get_chapter_by_novel_and_number(book_id(chapters), chapters / 2);
    if (!chapter) state.SkipWithError("no chapter");
    benchmark::DoNotOptimize(chapter);
  }
}

// The book's record carries every chapter's text: per chapter it should
// cost the same on both books.
void BM_NovelReadPerChapter(benchmark::State& state) {
  const int chapters = static_cast<int>(state.range(0));
  auto service = shelf().novel_service();
  for (auto _ : state) {
    auto record = service.get_novel_text(book_id(chapters));
    if (!record) state.SkipWithError("no record");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * chapters);
}

// One audit pass of the book's last chapter.
void BM_AuditPass(benchmark::State& state) {
  const int chapters = static_cast<int>(state.range(0));
  const std::string id = book_id(chapters);
  auto host = shelf().host();
  for (auto _ : state) {
    state.PauseTiming();
    domain::Novel book(domain::NovelId(id), "书", "作者", 5000);
    book.autopilot_status = domain::AutopilotStatus::kRunning;
    book.current_stage = domain::NovelStage::kAuditing;
    book.auto_approve_mode = true;
    book.current_auto_chapters = chapters;
    host->update_shared_state(
        id, Json{{"autopilot_pending_audit_chapter_number", chapters},
                 {"autopilot_pending_audit_report", Json{{"risk_flags", Json::array()}}},
                 {"autopilot_pending_aftermath_chapter_number", chapters},
                 {"autopilot_pending_aftermath_payload", Json{{"摘要", "雨停。"}}}});
    state.ResumeTiming();
    engine::autopilot::run_chapter_audit(*host, book);
    if (book.current_stage != domain::NovelStage::kWriting ||
        book.last_audit_chapter_number != chapters) {
      state.SkipWithError("the pass did not audit the last chapter");
      break;
    }
  }
}

BENCHMARK(BM_ChapterSave)->Arg(kShort)->Arg(kLong)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_BookStatistics)->Arg(kShort)->Arg(kLong)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ChapterCounts)->Arg(kShort)->Arg(kLong)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ChapterRead)->Arg(kShort)->Arg(kLong)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_NovelReadPerChapter)
    ->Arg(kShort)
    ->Arg(kLong)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
BENCHMARK(BM_AuditPass)
    ->Arg(kShort)
    ->Arg(kLong)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->Iterations(50);

// Keeps each run's time per iteration (per chapter for the record) and
// prints the ratio of the long book's to the short one's.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      const std::string operation = name.substr(0, slash);
      const bool is_long = name.find("/" + std::to_string(kLong)) != std::string::npos;
      double seconds = run.GetAdjustedCPUTime();
      if (operation == "BM_NovelReadPerChapter") seconds /= is_long ? kLong : kShort;
      (is_long ? long_ : short_)[operation] = seconds;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::cout << "\nlong book (" << kLong << " chapters) / short book (" << kShort
              << " chapters), CPU time:\n";
    for (const auto& [operation, seconds] : long_) {
      const auto found = short_.find(operation);
      if (found == short_.end() || found->second <= 0) continue;
      std::cout << fmt::format("  {:<26} {:6.2f}x\n", operation, seconds / found->second);
    }
  }

 private:
  std::map<std::string, double> long_;
  std::map<std::string, double> short_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  shelf();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
