// The character kernel, the memory projection and the sandbox whitelist on a
// real database file of a long book: 2,000 chapters, 200 bible characters,
// 2,000 chapter nodes with 7 cast slots each, 20,000 narrative events (3,000
// of them dialogue lines). Targets: plan plus locks for chapter 2,000 under
// 20 ms, apply under 10 ms, reconciliation of a 10,000-character chapter
// under 15 ms, a projection rebuild (500 atoms, 200 triples, 100 debts) under
// 40 ms, the whitelist under 80 ms, and RSS after 500 whitelist calls within
// 10 MB of RSS after 50.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "application/bible/bible_service.h"
#include "application/character/character_narrative_kernel.h"
#include "application/memory/character_projection_service.h"
#include "application/sandbox/sandbox_dialogue_service.h"
#include "common/text/code_points.h"
#include "domain/bible/bible.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"

namespace {

using namespace vellumor;
using Json = nlohmann::json;

// Seeds one long book into a SQLite file and times the character kernel, the memory projection and
// the dialogue whitelist against it. The first call of book() builds the KernelBook, and the five
// benchmarks then share its connection, so rows that one of them writes are there for those that
// run later. KernelRig sets up the repositories and the kernel on that connection for the plan,
// apply and reconcile runs. The runs that apply, reconcile or rebuild hold a SqliteWritesBypass
// for their whole length.
constexpr int kChapters = 2000;
constexpr int kCharacters = 200;
constexpr int kSlotsPerChapter = 7;
constexpr int kEvents = 20000;
constexpr int kDialogueEvery = 7;  // every seventh event: 2,858 dialogue lines

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

// Reads this process's resident memory from Linux's /proc. It returns 0 when there is no such
// line, which the whitelist benchmark takes as no reading.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Dropping the six characters of the label leaves blanks, digits and a unit; stol skips the
    // blanks and stops at the unit, so "VmRSS:   51200 kB" gives 51200.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Pads to three digits, so index 7 becomes char-007 while its display name is 角色7. Elements,
// atoms, triples and debts refer to the id; outlines and event texts use the name.
std::string character_id(int index) { return fmt::format("char-{:03d}", index); }

// One book, built once per process.
struct KernelBook {
  KernelBook() {
    std::random_device random;
    // The random suffix keeps two runs at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() /
          ("vellumor-bench-kernel-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<persistence::DatabaseConnection>((dir / "vellumor.db").string(),
                                                           asset_dir());
    persistence::SqliteWritesBypass direct;
    auto& c = db->get_connection();
    c.execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    c.commit();  // the bible store opens its own transaction
    domain::bible::Bible bible("bible-n1", domain::NovelId("n1"));
    for (int i = 0; i < kCharacters; ++i) {
      domain::bible::CharacterProfile profile;
      profile.public_profile = "宗门弟子，外冷内热";
      profile.core_belief = "守诺重于性命";
      profile.moral_taboos = {"不杀降者", "不欺弱小"};
      profile.voice_profile = nlohmann::ordered_json{{"style", "简短冷峻"}};
      // Characters 0, 10, 20 and so on up to 190 get a hidden profile. Its reveal chapter, 3000,
      // lies past the book's last chapter, 2000, so the secret is still ahead wherever the
      // benchmarks look.
      if (i % 10 == 0) {
        profile.hidden_profile = "另有身份";
        profile.reveal_chapter = 3000;
      }
      bible.add_character(
          domain::bible::Character(domain::CharacterId(character_id(i)), fmt::format("角色{}", i),
                                   i == 0 ? "本书主角" : "配角", {}, std::move(profile)));
    }
    persistence::SqliteBibleRepository(*db).save(bible);
    for (int n = 1; n <= kChapters; ++n) {
      c.execute(
          "INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index) VALUES "
          "(?, 'n1', 'chapter', ?, ?, ?)",
          Json::array({fmt::format("node-{}", n), n, fmt::format("第{}章", n), n}));
      // The cast moves on by three characters per chapter: chapter 1 has characters 3 to 9 and
      // chapter 2 has 6 to 12, so neighbours share four. Chapter 2,000 starts again at 0 and has 0
      // to 6, which includes the 3 and 5 named in the benchmark outline.
      for (int s = 0; s < kSlotsPerChapter; ++s) {
        c.execute(
            "INSERT INTO chapter_elements (id, chapter_id, element_type, element_id, "
            "relation_type, importance, "
            "appearance_order) VALUES (?, ?, 'character', ?, 'appears', ?, ?)",
            Json::array({fmt::format("el-{}-{}", n, s), fmt::format("node-{}", n),
                         character_id((n * 3 + s) % kCharacters), s == 0 ? "major" : "normal",
                         s + 1}));
      }
    }
    for (int e = 0; e < kEvents; ++e) {
      const bool dialogue = e % kDialogueEvery == 0;
      // Dialogue events are 7 apart and 7 shares no factor with 200, so the dialogue lines go
      // round all 200 speakers instead of staying with a few.
      const std::string speaker = fmt::format("角色{}", e % kCharacters);
      // Ten events fall in each chapter: events 0 to 9 in chapter 1 and event 19,999 in chapter
      // 2,000. The tags are JSON put together by hand, which works because the speaker names hold
      // no quotes or backslashes.
      c.execute(
          "INSERT INTO narrative_events (event_id, novel_id, chapter_number, event_summary, tags) "
          "VALUES (?, 'n1', ?, ?, ?)",
          Json::array({fmt::format("ev-{}", e), e / 10 + 1,
                       dialogue ? speaker + ": 此事我自有分寸。" : "一段叙事事件的摘要",
                       dialogue ? "[\"对话:" + speaker + "\", \"场景:山门\"]" : "[\"事件\"]"}));
    }
    // The projection's character: 500 atoms, 200 triples, 100 debts.
    for (int a = 0; a < 500; ++a) {
      // Type repeats every three atoms and status every two, so each run of six covers all the
      // pairs: atom 0 is a confirmed scar, atom 1 a candidate emotion. The chapters run from 1 to
      // 500.
      c.execute(
          "INSERT INTO memory_atoms (id, novel_id, entity_id, entity_type, memory_type, scope, "
          "source, status, "
          "payload_json, chapter_number, text_span, confidence) VALUES (?, 'n1', ?, 'character', "
          "?, 'global', "
          "'chapter_extract', ?, '{\"summary\": \"记忆\"}', ?, ?, 0.6)",
          Json::array({fmt::format("atom-{}", a), character_id(0),
                       a % 3 == 0   ? "scar"
                       : a % 3 == 1 ? "emotion"
                                    : "fact",
                       a % 2 == 0 ? "confirmed" : "candidate", a % kChapters + 1,
                       fmt::format("证据{}", a)}));
    }
    // Ends the transaction with the nodes, elements, events and atoms before the repositories
    // below do their own writing on this database.
    c.commit();
    persistence::SqliteTripleRepository triples(*db);
    std::vector<domain::bible::Triple> batch;
    for (int t = 0; t < 200; ++t) {
      domain::bible::TripleInit init;
      init.id = fmt::format("t-{}", t);
      init.novel_id = "n1";
      init.subject_type = "character";
      init.subject_id = character_id(0);
      init.predicate = "认识";
      init.object_type = "character";
      // Gives objects 1 to 199, never 0, so the subject is never related to itself. Triple 199
      // comes back to character 1 and differs from triple 0 only by its id.
      init.object_id = character_id(1 + t % (kCharacters - 1));
      init.description = "旧识";
      batch.emplace_back(init);
    }
    triples.save_batch(batch);
    persistence::SqliteNarrativeDebtRepository debts(*db);
    for (int d = 0; d < 100; ++d) {
      debts.save(domain::NarrativeDebt("", "n1", domain::DebtType::kCharacterArc, "角色0的旧账", 1,
                                       std::nullopt, 2, false, std::nullopt, {character_id(0)}));
    }
    chapter_text.reserve(30000);
    // The sentence has 28 characters in 80 bytes, so 358 copies make 10,024 characters in 28,640
    // bytes, which fits the 30,000 reserved. Its names and the phrase 不杀降者 match seeded names and
    // taboos. Counting the whole text again on each pass is slow but happens only while seeding.
    while (text::code_point_length(chapter_text) < 10000)
      chapter_text += "角色0与角色7在山门前对峙，真实身份尚未揭开，不杀降者。";
  }
  // The database is released first so that its file is no longer held by this object when the
  // folder goes. The error code keeps a failed removal from throwing out of a destructor.
  ~KernelBook() {
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
  std::string chapter_text;
};

// The static is built on the first call and destroyed at process exit. Each benchmark calls this
// before its loop starts, so seeding stays out of the timings.
KernelBook& book() {
  static KernelBook instance;
  return instance;
}

// The kernel with all its collaborators, as the provider builds it.
struct KernelRig {
  // Members are initialised in the order they are declared below, not in the order of this list,
  // so the two must stay in step. The kernel receives addresses of its sibling members: a copied
  // rig would still point into the first one.
  explicit KernelRig(persistence::DatabaseConnection& db)
      : bibles(db),
        elements(db),
        nodes(db),
        triples(db),
        states(db),
        debts(db),
        unified(db),
        service(application::BibleService::Collaborators{bibles}),
        kernel({&service, &bibles, &elements, &nodes, &triples, &states, &debts, &unified, &db}) {}
  persistence::SqliteBibleRepository bibles;
  persistence::SqliteChapterElementRepository elements;
  persistence::SqliteStoryNodeRepository nodes;
  persistence::SqliteTripleRepository triples;
  persistence::SqliteCharacterStateRepository states;
  persistence::SqliteNarrativeDebtRepository debts;
  persistence::SqliteUnifiedCharacterRepository unified;
  application::BibleService service;
  // Stays last, so that what it points to is built before it and destroyed after it.
  application::character::CharacterNarrativeKernelImpl kernel;
};

void BM_PlanCastAndLocks(benchmark::State& state) {
  KernelRig rig(*book().db);
  for (auto _ : state) {
    auto plan = rig.kernel.plan_cast("n1", kChapters, "角色3与角色5夜探藏经阁", {});
    // The locks are built from the plan of the same pass, so one iteration covers the whole path
    // for the last chapter.
    auto locks = rig.kernel.build_context_locks("n1", kChapters, &plan);
    benchmark::DoNotOptimize(locks);
  }
}

void BM_ApplyCastPlan(benchmark::State& state) {
  persistence::SqliteWritesBypass direct;
  KernelRig rig(*book().db);
  // The plan is made once outside the loop, so the timing holds just the apply step, repeated with
  // the same plan.
  auto plan = rig.kernel.plan_cast("n1", kChapters, "角色3与角色5夜探藏经阁", {});
  for (auto _ : state) rig.kernel.apply_cast_plan(plan, false);
}

void BM_ReconcileAfterChapter(benchmark::State& state) {
  persistence::SqliteWritesBypass direct;
  KernelRig rig(*book().db);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        rig.kernel.reconcile_after_chapter("n1", kChapters, book().chapter_text));
}

void BM_ProjectionRebuild(benchmark::State& state) {
  persistence::SqliteWritesBypass direct;
  auto& db = *book().db;
  persistence::SqliteNarrativeMemoryRepository repository(db);
  application::memory::NarrativeMemoryServiceImpl memory(repository);
  persistence::SqliteUnifiedCharacterRepository unified(db);
  persistence::SqliteCharacterStateRepository states(db);
  persistence::SqliteTripleRepository triples(db);
  persistence::SqliteNarrativeDebtRepository debts(db);
  application::memory::CharacterProjectionServiceImpl projections(
      {&memory, &unified, &states, &triples, &debts});
  // Character 0 owns the 500 atoms, 200 triples and 100 debts seeded above, so this asks for the
  // heaviest projection in the book.
  for (auto _ : state)
    benchmark::DoNotOptimize(projections.get_projection("n1", character_id(0), true));
}

void BM_DialogueWhitelist(benchmark::State& state) {
  persistence::SqliteNarrativeEventRepository events(*book().db);
  application::sandbox::SandboxDialogueServiceImpl sandbox(events);
  long after_50 = 0;
  int calls = 0;
  for (auto _ : state) {
    auto lines = sandbox.get_dialogue_whitelist("n1", std::nullopt, std::nullopt);
    // The book holds 2,858 dialogue lines, so a result under 2,800 marks the run as failed;
    // otherwise an empty answer would show up as a very good time.
    if (lines.size() < 2800) state.SkipWithError("dialogue lines missing");
    benchmark::DoNotOptimize(lines);
    // The first 50 calls let caches and the heap settle, so the growth measured from here reflects
    // repeated calls and not the warm-up.
    if (++calls == 50) after_50 = rss_kb();
  }
  // The baseline stays 0 if the fiftieth call was not reached or the memory could not be read, and
  // the counter is then left out instead of reporting total memory as growth.
  if (after_50 > 0)
    state.counters["rss_growth_kb_after_50"] = static_cast<double>(rss_kb() - after_50);
}

}  // namespace

// Process CPU time adds up the work of all threads, so work done off the calling thread is counted
// too.
BENCHMARK(BM_PlanCastAndLocks)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(30);
BENCHMARK(BM_ApplyCastPlan)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ReconcileAfterChapter)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ProjectionRebuild)->Unit(benchmark::kMillisecond)->Iterations(20);
// The fixed 500 iterations belong to the memory check: growth is taken over the 450 calls after
// the baseline, and fewer than 50 iterations would give no figure at all.
BENCHMARK(BM_DialogueWhitelist)->Unit(benchmark::kMillisecond)->Iterations(500);

BENCHMARK_MAIN();
