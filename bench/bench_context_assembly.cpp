// The chapter context of a long book with the real slot sources on a real
// SQLite file: `allocate` for the last chapter of a 100- and a 1,000-chapter
// book (3,000 characters each; 60 bible characters, 40 acts, 2,000 triples,
// 300 foreshadowings, 20 storylines, 200 debts, 1,000 remembered beats).
// Targets: median under 10 ms, p99 under 25 ms for 1,000 chapters, and the
// same peak memory for both lengths (the recent-chapter slot reads only its
// window; `heap_peak_kb` is one allocation's heap peak). Chapter 2,000 of a
// book that remembers 10,000 beats stays within the same budget: the beat
// slot renders only the newest beats that fit it. The vector slots are
// left out here: the vector store's own bench measures its search.
// The engine's own overhead per chapter around the model, with a model that
// answers at once: the context of the last chapter, 12 beats each through
// the conductor and the beat middlewares (pre and post), and the cliche scan
// of the 3,000-character chapter. Target under 50 ms CPU.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "application/analysis/narrative_sync/novel_promise_block.h"
#include "application/audit/cliche_scanner.h"
#include "application/chapter_craft/services/beat.h"
#include "application/chapter_craft/services/beat_middleware_context.h"
#include "application/chapter_craft/services/beat_middlewares.h"
#include "application/chapter_craft/services/chapter_conductor.h"
#include "application/chapter_craft/services/context/context_assembler.h"
#include "application/chapter_craft/services/context/context_budget_allocator.h"
#include "application/chapter_craft/services/context/sources/book_context_sources.h"
#include "application/chapter_craft/services/memory/memory_engine.h"
#include "domain/bible/bible.h"
#include "domain/causality/narrative_debt.h"
#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/storyline/storyline.h"
#include "domain/structure/story_node.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/context_source_reads.h"
#include "infrastructure/persistence/repositories/memory_engine_state_store.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"

// Live and peak heap bytes of this program's C++ allocations: the allocation's
// peak must not grow with the book.
namespace heap {
// Measures the time and heap that it takes to assemble the context of a book's last chapter.
// SeededBook fills a database, then wires repositories, slot sources and a ContextBudgetAllocator
// on top of it; the benchmarks call allocate on that, one of them followed by a loop over twelve
// beats. The replaced operators new and delete keep the two counters here, which the first
// benchmark reads for its heap peak. Each benchmark run seeds its own book and removes it at the
// end, while one private default database folder serves the whole process.
std::atomic<long long> live{0};
// Highest value of live since the last reset. It only rises by itself, so a measurement must first
// set it down to the current live value.
std::atomic<long long> peak{0};

// Counts the size malloc really gave, not the size asked for, because give can read the same
// number back from the block. If a request for 20 bytes gets a block of 24, then 24 is added here
// and 24 is taken off later, and no header is needed to remember it.
void* take(std::size_t size) {
  // operator new must return a usable pointer even for size 0, while malloc(0) may return null,
  // which the next line would turn into bad_alloc.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // fetch_add returns the total from before the addition, so the block's size is added once more
  // to get the new total.
  const long long now = live.fetch_add(static_cast<long long>(malloc_usable_size(block))) +
                        static_cast<long long>(malloc_usable_size(block));
  long long seen = peak.load(std::memory_order_relaxed);
  // Raises the peak without a lock. When the exchange fails, seen is loaded with the current peak:
  // with now at 500 and another thread storing 450, the loop tries again; had it stored 600, the
  // loop would end. Relaxed order is enough because the counter guards no other data.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return block;
}

// Deleting null is legal and must leave the counter alone.
void give(void* block) noexcept {
  if (block == nullptr) return;
  // The size has to be read before free, since the block may not be touched afterwards.
  live.fetch_sub(static_cast<long long>(malloc_usable_size(block)));
  std::free(block);
}
}  // namespace heap

// The plain, array and sized forms are replaced together, so a block counted by take is also taken
// off by give. Code that calls malloc directly, as the SQLite library does, is not counted.
void* operator new(std::size_t size) { return heap::take(size); }
void* operator new[](std::size_t size) { return heap::take(size); }
void operator delete(void* block) noexcept { heap::give(block); }
void operator delete[](void* block) noexcept { heap::give(block); }
// The compiler may choose the sized form; the size is ignored because give asks the allocator,
// which keeps both sides of the count equal.
void operator delete(void* block, std::size_t) noexcept { heap::give(block); }
void operator delete[](void* block, std::size_t) noexcept { heap::give(block); }

namespace {

using namespace vellumor;
using Json = nlohmann::json;

std::string chapter_text(int number) {
  std::string text;
  // 9,000 bytes are about 3,000 characters at three bytes each. The digits of the chapter number
  // take one byte, and the last sentence may run past the limit.
  while (text.size() < 9000)
    text += "第" + std::to_string(number) + "章里林舟在渡口等信，夜雨未歇。";
  return text;
}

// The prompt library lives in the process's default database: one folder of
// the bench's own for the whole run (its handle stays open to the end), never
// the author's data folder.
void use_private_default_database() {
  // Never destroyed, so the removal at exit still has its path.
  static const std::filesystem::path* folder = [] {
    auto* path = new std::filesystem::path(
        std::filesystem::temp_directory_path() /
        ("vellumor-bench-context-" + std::to_string(::getpid()) + "-data"));
    std::filesystem::create_directories(*path);
    ::setenv("VELLUMOR_PROD_DATA_DIR", path->string().c_str(), 1);
    // atexit takes a plain function pointer, so this lambda can capture nothing and reaches the
    // path through the static. That is set once the outer lambda returns, long before the handler
    // runs at exit.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return path;
  }();
}

// One book in its own data folder, seeded once per length.
struct SeededBook {
  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
  // Holds repositories that work on db, so it must be gone before db is.
  std::unique_ptr<application::chapter_craft::ContextBudgetAllocator> allocator;

  explicit SeededBook(int chapters, int remembered_beats = 1000) {
    // No writer thread here: the seeding writes directly.
    persistence::SqliteWritesBypass direct;
    // The name depends on the process and the chapter count alone. Two books of the same length
    // must not be alive together, or they would share one folder and one file; the benchmarks keep
    // one book at a time.
    dir = std::filesystem::temp_directory_path() /
          ("vellumor-bench-context-" + std::to_string(::getpid()) + "-" + std::to_string(chapters));
    std::filesystem::create_directories(dir);
    // Comes before the first connection, so that the environment variable already names the
    // private folder when something looks for the default database.
    use_private_default_database();
    db = std::make_unique<persistence::DatabaseConnection>(
        (dir / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                            "infrastructure" / "persistence" / "database");
    auto& connection = db->get_connection();
    connection.execute(
        "INSERT INTO novels (id, title, premise) VALUES ('n1', '渡口', "
        "'船夫林舟在渡口等一封信。')");
    for (int n = 1; n <= chapters; ++n) {
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, title, content) VALUES (?, 'n1', ?, ?, ?)",
          Json::array(
              {"c" + std::to_string(n), n, "第" + std::to_string(n) + "章", chapter_text(n)}));
    }
    // Subjects and objects form a ring over the 60 character names: triple 0 links 角色0 to 角色1 and
    // triple 59 links 角色59 to 角色0, so no one is related to himself. Chapters wrap at the book's
    // length: 100 chapters get 20 triples each, 1,000 get two.
    for (int t = 0; t < 2000; ++t) {
      connection.execute(
          "INSERT INTO triples (id, novel_id, subject, predicate, object, chapter_number, "
          "confidence, entity_type) "
          "VALUES (?, 'n1', ?, ?, ?, ?, 0.8, 'character')",
          Json::array({"t" + std::to_string(t), "角色" + std::to_string(t % 60),
                       t % 2 ? "使用" : "关系", "角色" + std::to_string((t + 1) % 60),
                       1 + t % chapters}));
    }
    // Ends the transaction of the direct inserts before the repositories save through the same
    // database.
    connection.commit();

    domain::bible::Bible bible("b1", domain::NovelId("n1"));
    for (int c = 0; c < 60; ++c) {
      domain::bible::CharacterProfile profile;
      profile.verbal_tic = "罢了";
      profile.core_belief = "守诺";
      // The display names match the subjects of the triples and the names in the benchmark
      // outlines, so lookups by name have something to find.
      bible.add_character(domain::bible::Character(domain::CharacterId("ch" + std::to_string(c)),
                                                   "角色" + std::to_string(c),
                                                   c == 0 ? "主角" : "配角", {}, profile));
    }
    auto bibles = std::make_shared<persistence::SqliteBibleRepository>(*db);
    bibles->save(bible);

    auto nodes = std::make_shared<persistence::SqliteStoryNodeRepository>(*db);
    // For 100 chapters the span is 2, for 1,000 it is 25. The lower bound of 1 keeps a book of
    // fewer than 40 chapters from getting acts of no length.
    const int span = std::max(1, chapters / 40);
    for (int a = 1; a <= 40; ++a) {
      domain::StoryNode act("act" + std::to_string(a), "n1", domain::NodeType::kAct, a,
                            "第" + std::to_string(a) + "幕", a);
      act.chapter_start = (a - 1) * span + 1;
      // The last act takes what the division leaves over: with 100 chapters, act 39 ends at 78 and
      // act 40 covers 79 to 100. The last chapter, which the benchmarks ask for, therefore lies in
      // an act.
      act.chapter_end = a == 40 ? chapters : a * span;
      act.description = "幕的梗概";
      act.narrative_arc = "由守转攻";
      nodes->save(act);
    }

    domain::ForeshadowingRegistry registry("r1", domain::NovelId("n1"));
    for (int f = 0; f < 300; ++f) {
      // The importance values cast to the enum run from 1 to 4. With 100 chapters each chapter
      // number is used three times; with 1,000 the entries stay in the first 300.
      registry.register_(domain::Foreshadowing("f" + std::to_string(f), 1 + f % chapters,
                                               "伏笔" + std::to_string(f),
                                               static_cast<domain::ImportanceLevel>(1 + f % 4)));
    }
    auto foreshadowing = std::make_shared<persistence::SqliteForeshadowingRepository>(*db);
    foreshadowing->save(registry);

    auto storylines = std::make_shared<persistence::SqliteStorylineRepository>(*db);
    for (int s = 0; s < 20; ++s) {
      // Each storyline spans the whole book, so the twenty are open at the last chapter whatever
      // its number.
      domain::Storyline line("s" + std::to_string(s), domain::NovelId("n1"),
                             domain::StorylineType::kMystery, domain::StorylineStatus::kActive, 1,
                             chapters);
      line.name = "线" + std::to_string(s);
      storylines->save(line);
    }
    auto debts = std::make_shared<persistence::SqliteNarrativeDebtRepository>(*db);
    for (int d = 0; d < 200; ++d) {
      debts->save(domain::NarrativeDebt("d" + std::to_string(d), "n1",
                                        domain::DebtType::kCausalChain, "债" + std::to_string(d), 1,
                                        1 + d % chapters, 1 + d % 4, d % 3 == 0));
    }
    Json beats = Json::array();
    for (int b = 0; b < remembered_beats; ++b) {
      // Spreads the beats evenly and in rising order. With 10,000 beats over 2,000 chapters, beat
      // 0 falls in chapter 1 and beat 9,999 in 1 + 19,998,000 / 10,000 = 2,000; the product still
      // fits an int, which a much larger book and beat count might not.
      beats.push_back({{"beat_id", "b" + std::to_string(b)},
                       {"summary", "节拍" + std::to_string(b)},
                       {"chapter", 1 + b * chapters / remembered_beats}});
    }
    auto store = std::make_shared<persistence::MemoryEngineStateStore>(*db);
    store->save("n1", Json{{"completed_beats", beats}}.dump(), chapters);

    // The assembler and the slot sources below share the same repository objects through
    // shared_ptr, so these live until the last of their holders is gone.
    application::chapter_craft::ContextAssemblerSources assembler_sources;
    assembler_sources.story_nodes = nodes;
    assembler_sources.debts = debts;
    assembler_sources.storylines = storylines;
    assembler_sources.novels = std::make_shared<persistence::SqliteNovelRepository>(*db);
    assembler_sources.bibles = bibles;

    application::chapter_craft::BookContextSourceParts parts;
    parts.bibles = bibles;
    parts.story_nodes = nodes;
    parts.chapter_elements = std::make_shared<persistence::SqliteChapterElementRepository>(*db);
    parts.foreshadowing = foreshadowing;
    parts.triples = std::make_shared<persistence::SqliteTripleRepository>(*db);
    parts.chapters = std::make_shared<persistence::SqliteChapterRepository>(*db);
    parts.novels = assembler_sources.novels;
    parts.storylines = storylines;
    parts.confluence_points = std::make_shared<persistence::SqliteConfluencePointRepository>(*db);
    // Built from the file's path, unlike its neighbours, which take the open connection object.
    parts.worldbuildings = std::make_shared<persistence::WorldbuildingRepository>(db->db_path());
    parts.reads = std::make_shared<persistence::ContextSourceReads>(*db);
    parts.assembler =
        std::make_shared<application::chapter_craft::ContextAssembler>(assembler_sources);
    // Gets the store that was filled just above, so the remembered beats reach the beat slot
    // through it.
    parts.memory =
        std::make_shared<application::chapter_craft::MemoryEngine>(nullptr, bibles, store);
    parts.promise = std::make_shared<application::narrative::NovelPromiseBlock>();

    application::chapter_craft::ContextBudgetCollaborators collaborators;
    collaborators.story_nodes = nodes;
    // parts is moved from here and must not be read afterwards.
    collaborators.slot_sources =
        std::make_shared<application::chapter_craft::BookContextSources>(std::move(parts));
    collaborators.phase_thresholds = application::chapter_craft::PhaseThresholds{};
    collaborators.anti_ai_protocol = [] { return std::string("协议"); };
    allocator = std::make_unique<application::chapter_craft::ContextBudgetAllocator>(
        std::move(collaborators));
  }
  // The order matters: the allocator goes first because its repositories use the database, then
  // the database, so that its file is released before the folder is removed. A failed removal is
  // ignored, since a destructor must not throw.
  ~SeededBook() {
    allocator.reset();
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_AllocateLastChapter(benchmark::State& state) {
  const int chapters = static_cast<int>(state.range(0));
  SeededBook book(chapters, static_cast<int>(state.range(1)));
  // The heap peak of one warm allocation above what was live before it.
  book.allocator->allocate("n1", chapters, "「角色0」在渡口战斗，角色1离开。");
  // Taken after one allocation has already run, so what that first call leaves in caches counts as
  // part of the base and not of the peak.
  const long long before = heap::live.load();
  // Lowers the peak to the present level; otherwise the high mark from seeding would hide the
  // allocation's own.
  heap::peak.store(before);
  {
    auto allocation = book.allocator->allocate("n1", chapters, "「角色0」在渡口战斗，角色1离开。");
    benchmark::DoNotOptimize(allocation.get_final_context());
  }
  // Growth over the base in units of 1,024 bytes: a base of 40,960 KB and a peak of 43,008 KB give
  // 2,048. Building the final context is included.
  state.counters["heap_peak_kb"] = static_cast<double>(heap::peak.load() - before) / 1024.0;
  for (auto _ : state) {
    auto allocation = book.allocator->allocate("n1", chapters, "「角色0」在渡口战斗，角色1离开。");
    benchmark::DoNotOptimize(allocation.get_final_context());
  }
}
// Each pair is a book length and a number of remembered beats. The first two differ in length
// alone, so their heap peaks can be compared directly; the third raises both numbers.
BENCHMARK(BM_AllocateLastChapter)
    ->ArgNames({"chapters", "beats"})
    ->Args({100, 1000})
    ->Args({1000, 1000})
    ->Args({2000, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

// Per-call latency over 200 calls, the first (cold) one included: the
// repetition means above hide the tail an author feels on a chapter switch.
void BM_AllocateLastChapterLatency(benchmark::State& state) {
  constexpr int kChapters = 1000;
  SeededBook book(kChapters);
  std::vector<double> millis;
  std::vector<double>
      cpu_millis;  // this thread's processor time: tells a busy machine's waits from our own work
  // Joins seconds and nanoseconds into milliseconds: 1 s and 500,000,000 ns give 1,500.
  const auto thread_cpu_ms = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
  };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    auto allocation = book.allocator->allocate("n1", kChapters, "「角色0」在渡口战斗，角色1离开。");
    benchmark::DoNotOptimize(allocation.get_final_context());
    // The processor time is read inside the span of the wall clock, so a wall time far above it
    // means the thread was waiting and not working.
    cpu_millis.push_back(thread_cpu_ms() - cpu_start);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  // Sorts the caller's vector in place and picks by rank: with 200 values, 0.50 takes index 100
  // and 0.99 takes index 198, the second largest. The bound keeps a q of 1 on the last element.
  // The vector must not be empty, because size() - 1 would wrap round.
  const auto at = [](std::vector<double>& values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  state.counters["p50_ms"] = at(millis, 0.50);
  state.counters["p99_ms"] = at(millis, 0.99);
  // The last element is the maximum only because the calls above have sorted millis, so this line
  // must stay after them.
  state.counters["max_ms"] = millis.back();
  state.counters["p50_cpu_ms"] = at(cpu_millis, 0.50);
  state.counters["p99_cpu_ms"] = at(cpu_millis, 0.99);
}
// The fixed count gives the 99th percentile enough samples to differ from the maximum; with 100
// calls or fewer both would be the same element.
BENCHMARK(BM_AllocateLastChapterLatency)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_EngineOverheadPerChapter(benchmark::State& state) {
  constexpr int kChapters = 1000;
  constexpr int kBeats = 12;
  SeededBook book(kChapters);
  const application::audit::ClicheScanner scanner;
  const auto chain = application::chapter_craft::init_beat_middlewares();
  const char* focuses[] = {"sensory", "dialogue", "action", "emotion"};
  std::vector<application::chapter_craft::Beat> beats(kBeats);
  for (int b = 0; b < kBeats; ++b) {
    beats[b].description = "林舟在渡口与来人周旋，第" + std::to_string(b + 1) + "拍";
    // Twelve beats of 250 add up to the 3,000 passed to the conductor below.
    beats[b].target_words = 250;
    // The four focuses take turns, so each comes up three times in the twelve beats.
    beats[b].focus = focuses[b % 4];
  }
  // One beat's prose (250 characters); twelve make the 3,000-character chapter.
  std::string beat_text;
  while (beat_text.size() < 250 * 3)
    beat_text += "林舟说道：“信到了吗？”雨打在船篷上，他握紧了缆绳，心里一沉。";
  for (auto _ : state) {
    auto allocation = book.allocator->allocate("n1", kChapters, "「角色0」在渡口战斗，角色1离开。");
    const std::string context = allocation.get_final_context();
    // Created anew for each chapter, so what was reported for one chapter does not carry over into
    // the next iteration's budget.
    application::chapter_craft::ChapterConductor conductor(3000, kBeats);
    application::chapter_craft::BeatMiddlewareContext beat_context;
    beat_context.novel_id = "n1";
    beat_context.chapter_number = kChapters;
    beat_context.total_beats = kBeats;
    std::string chapter;
    for (int b = 0; b < kBeats; ++b) {
      beat_context.beat_index = b;
      // A plain pointer into beats, which therefore must not grow or be reallocated while the loop
      // runs.
      beat_context.beat = &beats[b];
      beat_context.phase = application::chapter_craft::to_text(conductor.get_signal(b).phase);
      const int target = conductor.allocate_beat(beats[b].target_words, beats[b].focus);
      // At this point accumulated_content still ends with the previous beat: for b = 2 it holds
      // two beats, and for b = 0 it is empty.
      auto [prompt, adjusted] = application::chapter_craft::run_pre_beat_chain(
          chain, context + "\n" + beats[b].description, target, beat_context);
      benchmark::DoNotOptimize(prompt);
      chapter += beat_text;
      // Set after the new beat has been appended, so the post chain sees a chapter that already
      // ends with the text it is given. The copy grows with each beat and is part of the measured
      // cost.
      beat_context.accumulated_content = chapter;
      application::chapter_craft::run_post_beat_chain(chain, beat_text, beat_context);
      // Reports the planned 250 whatever target was allotted, so the conductor sees a chapter that
      // runs exactly to plan, 3,000 after the twelfth beat.
      conductor.report_actual(250);
    }
    // One scan over the finished chapter, not one per beat.
    benchmark::DoNotOptimize(scanner.scan_cliches(chapter));
  }
}
BENCHMARK(BM_EngineOverheadPerChapter)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
