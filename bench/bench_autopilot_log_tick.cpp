// The autopilot's watches in isolation. The log stream: the CPU of one tick
// of one watcher while two books are written (budget 2 ms per tick; 40
// watchers tick every 2 s), and a first connection's replay (400 ring records
// and the file's last 64 KiB; budget 20 ms). The chapter stream: one tick
// that sends a 20,000-character snapshot (budget: five streams, one snapshot
// every 0.15 s, under 5 % of one core, so under 1.5 ms per tick). The ring is full (4,000 records
// of both books, the worker's records relogged here among them), and between two ticks the log file
// and the ring grow by what the worker logs in 2 s. The book's shared record and chapter figures
// are fixed: the database reads are measured apart (bench_autopilot_daemon).

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "interfaces/api/autopilot/autopilot_log_stream.h"
#include "interfaces/api/autopilot/autopilot_streams.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "interfaces/http/response.h"

namespace {

using namespace vellumor;
namespace autopilot = vellumor::interfaces::autopilot;
using Json = nlohmann::ordered_json;

constexpr const char* kBooks[] = {"novel-benchA", "novel-benchB"};
constexpr int kWorkerLinesPerTick = 6;  // per book, in 2 s of writing

// Counts frames; the stream never waits on it.
class CountingSink : public http::EventSink {
 public:
  bool write(std::string_view bytes) override {
    ++frames;
    bytes_written += bytes.size();
    return true;
  }
  bool is_open() const override { return true; }
  std::size_t frames = 0;
  std::size_t bytes_written = 0;
};

struct LogBench {
  std::filesystem::path dir;
  std::string file;
  int line = 0;

  LogBench() {
    std::random_device random;
    dir =
        std::filesystem::temp_directory_path() / ("vellumor-bench-log-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    file = (dir / "backend.log").string();
    runtime::init_streaming_bus();
    logging::clear_log_ring_for_test();
    std::ofstream(file).close();
    // 4,000 ring records and well over 64 KiB of file.
    for (int i = 0; i < 2000; ++i) grow(/*in_file=*/i % 2 == 0);
  }
  ~LogBench() { std::filesystem::remove_all(dir); }

  // One worker record per book: in the file; half of them relogged here, so
  // in the ring too; and a line of this process's own in the file.
  void grow(bool in_file) {
    std::ofstream out(file, std::ios::app);
    for (const char* book : kBooks) {
      ++line;
      const std::string message = fmt::format(
          "[{}] 第 {} 章 · 片段 {} 写作完成，累计 {} 字，进入下一片段（上下文 {} tokens）", book,
          line % 40 + 1, line % 7 + 1, line * 13 % 4000, 2000 + line % 900);
      if (line % 2 == 0)
        logging::append_log_line("INFO", message, logging::kAutopilotDaemonLogger,
                                 "2026-01-01T10:00:00");
      if (!in_file) continue;
      out << "2026-01-01 10:00:00.000 INFO  pid=77     " << logging::kAutopilotDaemonLogger
          << " daemon.cpp:9   " << message << "\n";
      out << "2026-01-01 10:00:00.000 INFO  pid=12     interfaces.http.access  access.cpp:3   GET "
             "/api/v1/autopilot/"
          << book << "/status 200 1.2ms\n";
    }
  }

  // Sources for `ticks` ticks of a running book at the writing stage; before
  // each tick but the first, the worker's 2 s of lines arrive.
  autopilot::LogStreamSources sources(std::shared_ptr<int> ticks) {
    autopilot::LogStreamSources out;
    out.pace = 0.0;
    out.log_file = file;
    out.load_novel = [](const std::string&) { return std::nullopt; };
    out.chapter_figures = [](const std::string&) {
      return autopilot::LogChapterFigures{12, 11, 33000};
    };
    out.shared_record = [this, ticks](const std::string&) -> std::optional<Json> {
      if (*ticks <= 0) return std::nullopt;
      --*ticks;
      for (int i = 0; i < kWorkerLinesPerTick; ++i) grow(/*in_file=*/true);
      return Json{{"_updated_at", 1.0},
                  {"autopilot_status", "running"},
                  {"current_stage", "writing"},
                  {"current_act", 0},
                  {"current_beat_index", 2},
                  {"target_chapters", 40},
                  {"total_beats", 6},
                  {"consecutive_error_count", 0},
                  {"writing_substep", "llm_calling"}};
    };
    return out;
  }
};

// A resumed watcher (no replay): the time per tick.
void BM_LogStreamTick(benchmark::State& state) {
  LogBench bench;
  constexpr int kTicks = 20;
  for (auto _ : state) {
    auto ticks = std::make_shared<int>(kTicks);
    CountingSink sink;
    interfaces::streaming::SseWriter out(sink);
    autopilot::run_log_stream(out, kBooks[0], /*after_seq=*/1, bench.sources(ticks));
    benchmark::DoNotOptimize(sink.frames);
  }
  state.counters["ms_per_tick"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kTicks) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LogStreamTick)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the worker's 2 s of lines cost to write, counted in each tick above:
// subtract it from ms_per_tick.
void BM_WorkerLinesOfOneTick(benchmark::State& state) {
  LogBench bench;
  for (auto _ : state) {
    for (int i = 0; i < kWorkerLinesPerTick; ++i) bench.grow(/*in_file=*/true);
  }
}
BENCHMARK(BM_WorkerLinesOfOneTick)->Unit(benchmark::kMillisecond)->UseRealTime();

// A first connection: "connected", the ring's 400 records, the file's last
// 64 KiB and one tick.
void BM_LogStreamFirstReplay(benchmark::State& state) {
  LogBench bench;
  std::size_t frames = 0;
  for (auto _ : state) {
    auto ticks = std::make_shared<int>(1);
    CountingSink sink;
    interfaces::streaming::SseWriter out(sink);
    autopilot::run_log_stream(out, kBooks[0], /*after_seq=*/0, bench.sources(ticks));
    frames = sink.frames;
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_LogStreamFirstReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

// A chapter stream of a book being written: before each tick the worker
// pushes a 20,000-character snapshot and an increment.
void BM_ChapterStreamSnapshotTick(benchmark::State& state) {
  runtime::init_streaming_bus();
  const std::string book = "novel-benchC";
  std::string snapshot;
  while (snapshot.size() < 60000)
    snapshot += "风从山谷里吹来，他把灯举高了一点。";  // 3 bytes a character
  constexpr int kTicks = 20;
  for (auto _ : state) {
    auto ticks = std::make_shared<int>(kTicks);
    autopilot::AutopilotStreamSources sources;
    sources.pace = 0.0;
    sources.load_novel = [ticks, &snapshot,
                          book](const std::string&) -> std::optional<domain::Novel> {
      if (*ticks <= 0) return std::nullopt;
      --*ticks;
      runtime::streaming_bus().publish(book, "他走了。", std::optional<std::string_view>(snapshot));
      domain::Novel novel(domain::NovelId(book), "书", "作者", 10);
      novel.autopilot_status = domain::autopilot_status_from_text("running");
      novel.current_stage = domain::novel_stage_from_text("writing");
      return novel;
    };
    sources.shared_record = [ticks](const std::string&) -> std::optional<Json> {
      if (*ticks <= 0) return std::nullopt;
      return Json{{"autopilot_status", "running"},
                  {"writing_substep", "llm_calling"},
                  {"current_chapter_number", 3},
                  {"current_beat_index", 2}};
    };
    sources.lowest_draft_chapter = [](const std::string&) -> std::optional<long long> { return 3; };
    sources.database_snapshot = [](const std::string&) -> std::optional<Json> {
      return std::nullopt;
    };
    CountingSink sink;
    interfaces::streaming::SseWriter out(sink);
    autopilot::run_chapter_stream(out, book, sources);
    benchmark::DoNotOptimize(sink.bytes_written);
  }
  state.counters["ms_per_tick"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kTicks) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChapterStreamSnapshotTick)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
