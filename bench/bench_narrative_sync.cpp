// The narrative sync of one chapter with an instant in-process model, on a
// real database file holding 2000 chapters, 300 foreshadowing hooks and 100
// storylines: one full bundle (every list at its cap) per sync (target
// < 60 ms CPU per sync, model time excluded: the model answers at once), and
// matching 5 storyline items against 100 storylines (target < 5 ms). The
// sync reads chapter rows and the knowledge entry by number, never the whole
// book.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "application/analysis/narrative_sync/narrative_lexicon.h"
#include "application/analysis/narrative_sync/narrative_sync.h"
#include "application/analysis/narrative_sync/storyline_matching.h"
#include "application/knowledge/knowledge_service.h"
#include "application/memory/narrative_memory_service.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_causal_edge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/variables/variable_registry.h"

namespace {

using namespace vellumor;
using Json = nlohmann::ordered_json;

// Every list of the bundle at its cap.
std::string full_bundle() {
  // Starts as an object, so naming a missing list below creates a null that the first push_back
  // turns into an array.
  Json reply = {{"summary", "林岚在城门倒塌后入城，寻得断剑，与赵家结怨。"},
                {"key_events", "入城；寻剑"}};
  for (int i = 0; i < 8; ++i)
    reply["relation_triples"].push_back(
        {{"subject", "林岚"}, {"predicate", "结识"}, {"object", "路人" + std::to_string(i)}});
  for (int i = 0; i < 4; ++i)
    reply["foreshadow_hints"].push_back(
        {{"description", "新伏笔" + std::to_string(i)}, {"suggested_resolve_offset", 8}});
  // Names hooks 0, 7, 14, 21 and 28 with exactly the wording that Book stores, so these items
  // refer to hooks that exist. The new hints above use other wording on purpose of contrast: they
  // match none of the stored descriptions word for word.
  for (int i = 0; i < 5; ++i)
    reply["consumed_foreshadows"].push_back("旧城门下的铜铃第" + std::to_string(i * 7) + "次响起");
  // The labels carry 0, 11, 22, 33 and 44, each the exact name of a storyline seeded by Book.
  // Changing the naming in one place means changing it in the other.
  for (int i = 0; i < 5; ++i)
    reply["storyline_progress"].push_back({{"type", i == 0 ? "主线" : "支线"},
                                           {"arc_label", "故事线" + std::to_string(i * 11)},
                                           {"description", "推进"}});
  for (int i = 0; i < 10; ++i)
    reply["dialogues"].push_back(
        {{"speaker", "林岚"}, {"content", "台词" + std::to_string(i)}, {"context", "城门"}});
  for (int i = 0; i < 5; ++i)
    reply["timeline_events"].push_back({{"event", "事件" + std::to_string(i)}});
  for (int i = 0; i < 3; ++i)
    reply["causal_edges"].push_back({{"source_event", "起因" + std::to_string(i)},
                                     {"target_event", "后果" + std::to_string(i)},
                                     {"strength", 0.9},
                                     {"involved_characters", {"林岚", "赵四"}}});
  // The last field changes its type with the mutation: the single motivation (i = 1) carries the
  // number 8, the two scars an array of tags. Both branches are spelled as Json because the
  // conditional operator needs one common type.
  for (int i = 0; i < 3; ++i)
    reply["character_mutations"].push_back(
        {{"character_name", "林岚"},
         {"mutation_type", i == 1 ? "motivation" : "scar"},
         {"source_event", "城门"},
         {"impact_or_description", "变化" + std::to_string(i)},
         {"sensitivity_tags_or_priority", i == 1 ? Json(8) : Json::array({"巨响"})}});
  for (int i = 0; i < 5; ++i)
    reply["character_states"].push_back(
        {{"character_name", "角色" + std::to_string(i)}, {"mental_state", "警惕"}});
  return reply.dump();
}

// Stands in for the model so that only the sync's own work is measured. It answers without
// waiting, and the reply is chosen from the system prompt alone.
class InstantModel final : public domain::LLMService {
 public:
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig&) override {
    // The phrase must occur in the extraction prompt's system text. If the prompt package is
    // reworded, the extraction call gets the tension scores instead of the bundle, and the
    // benchmark would time a nearly empty sync.
    const bool extraction = prompt.system().find("章末叙事同步员") != std::string::npos;
    return domain::GenerationResult(
        extraction ? bundle_
                   : R"({"plot_tension": 70, "emotional_tension": 60, "pacing_tension": 50})",
        domain::TokenUsage(1, 1));
  }
  // Sends nothing to the sink, so a caller that streams would receive no text.
  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&,
                       const domain::TextSink&) override {}

 private:
  // Built once with the model, before the timed loop; each call only copies the string.
  const std::string bundle_ = full_bundle();
};

// Owns the database on disk and the prompt objects built on it. These hold raw pointers to one
// another, so the order of construction and destruction matters.
struct Book {
  Book() : folder(std::filesystem::temp_directory_path() / "vellumor-bench-narrative-sync") {
    // The folder name is fixed, so whatever an interrupted run left behind is cleared first;
    // otherwise the inserts would meet rows that already exist.
    std::filesystem::remove_all(folder);
    const auto source = std::filesystem::path(VELLUMOR_SOURCE_DIR);
    db = std::make_unique<persistence::DatabaseConnection>(
        (folder / "bench.db").string(),
        source / "backend" / "infrastructure" / "persistence" / "database");
    auto& c = db->get_connection();
    c.execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    // Each chapter has 3000 bytes of filler, and its tension runs from 40 to 69: chapter 29 gets
    // 69, chapter 30 is back at 40.
    for (int n = 1; n <= 2000; ++n) {
      c.execute(
          "INSERT INTO chapters (id, novel_id, number, content, tension_score) VALUES (?, 'n1', ?, "
          "?, ?)",
          nlohmann::json::array({"c" + std::to_string(n), n, std::string(3000, 'x'), 40 + n % 30}));
    }
    c.commit();
    persistence::SqliteForeshadowingRepository(*db).change(
        domain::NovelId("n1"), [](domain::ForeshadowingRegistry& r) {
          // All 300 hooks are registered inside one change call. Their descriptions differ only in
          // the number, which full_bundle relies on to address single hooks.
          for (int i = 0; i < 300; ++i) {
            r.register_(domain::Foreshadowing("f" + std::to_string(i), 1 + i,
                                              "旧城门下的铜铃第" + std::to_string(i) + "次响起",
                                              domain::ImportanceLevel::kHigh));
          }
        });
    persistence::SqliteStorylineRepository lines(*db);
    for (int i = 0; i < 100; ++i) {
      // The range 1 to 3000 takes in every chapter the benchmark syncs, 1000 to 1999, so no
      // storyline drops out because of its range.
      domain::Storyline line("s" + std::to_string(i), domain::NovelId("n1"),
                             domain::StorylineType::kMainPlot, domain::StorylineStatus::kActive, 1,
                             3000);
      line.name = "故事线" + std::to_string(i);
      lines.save(line);
    }
    // Built from the bottom up: the manager needs the database, the registry and variables need
    // the manager, and the gateway needs both of those.
    manager = std::make_unique<infrastructure::prompts::PromptManager>(
        db.get(), source / "backend" / "prompt_packages");
    registry =
        std::make_unique<infrastructure::prompts::PromptRegistry>(manager.get(), nullptr, 3600);
    variables =
        std::make_unique<infrastructure::prompts::VariableRegistry>(db.get(), manager.get());
    gateway =
        std::make_unique<infrastructure::prompts::PromptGateway>(registry.get(), variables.get());
  }
  ~Book() {
    // Releases in reverse order of construction, so nothing outlives what it points to, and closes
    // the database before its folder is deleted.
    gateway.reset();
    variables.reset();
    registry.reset();
    manager.reset();
    db.reset();
    std::filesystem::remove_all(folder);
  }
  // Declared first, so it is constructed before the constructor body writes anything and destroyed
  // after the database has been closed.
  persistence::SqliteWritesBypass bypass;
  std::filesystem::path folder;
  std::unique_ptr<persistence::DatabaseConnection> db;
  std::unique_ptr<infrastructure::prompts::PromptManager> manager;
  std::unique_ptr<infrastructure::prompts::PromptRegistry> registry;
  std::unique_ptr<infrastructure::prompts::VariableRegistry> variables;
  std::unique_ptr<infrastructure::prompts::PromptGateway> gateway;
};

void BM_NarrativeSyncFullBundle(benchmark::State& state) {
  // Not static, so every call of this function seeds a fresh book. That is slow but lies outside
  // the timed loop, and no call inherits rows from the one before.
  Book book;
  auto& db = *book.db;
  InstantModel model;
  persistence::SqliteKnowledgeRepository knowledge_store(db);
  application::KnowledgeService knowledge(knowledge_store);
  persistence::SqliteTripleRepository triples(db);
  persistence::SqliteForeshadowingRepository foreshadowing(db);
  persistence::SqliteStorylineRepository storylines(db);
  persistence::SqliteChapterRepository chapters(db);
  persistence::SqlitePlotArcRepository arcs(db);
  persistence::SqliteNarrativeEventRepository events(db);
  persistence::SqliteCausalEdgeRepository edges(db);
  persistence::SqliteCharacterStateRepository states(db);
  persistence::SqliteNarrativeDebtRepository debts(db);
  persistence::SqliteBibleRepository bibles(db);
  persistence::SqliteStoryNodeRepository nodes(db);
  persistence::SqliteNarrativeMemoryRepository memory_store(db);
  application::memory::NarrativeMemoryServiceImpl memory(memory_store);
  // Holds plain pointers to the locals above and to parts of the book, so all of them must stay
  // alive until the loop has ended.
  application::narrative::NarrativeSyncStores stores;
  stores.llm = &model;
  stores.knowledge = &knowledge;
  stores.db = &db;
  stores.triples = &triples;
  stores.foreshadowing = &foreshadowing;
  stores.storylines = &storylines;
  stores.chapters = &chapters;
  stores.plot_arcs = &arcs;
  stores.events = &events;
  stores.causal_edges = &edges;
  stores.character_states = &states;
  stores.debts = &debts;
  stores.bibles = &bibles;
  stores.story_nodes = &nodes;
  stores.memory = &memory;
  stores.registry = book.registry.get();
  stores.gateway = book.gateway.get();
  // Starts in the middle of the book, so there are a thousand chapters on either side of the first
  // sync.
  int chapter = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(application::narrative::sync_chapter_narrative_after_save(
        "n1", chapter, "林岚在城门倒塌后入城。", stores));
    // Moves on by one and wraps from 1999 to 1000, so a chapter is synced again only after 1000
    // iterations. The database is not reset in between: what one sync writes is there for the
    // next.
    chapter = chapter >= 1999 ? 1000 : chapter + 1;
  }
}
// Process CPU time includes work done on other threads, which the default, the main thread's CPU
// time, would miss.
BENCHMARK(BM_NarrativeSyncFullBundle)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Needs no database: the storylines are built in memory, so only normalising and matching are
// timed.
void BM_StorylineMatchFiveOfHundred(benchmark::State& state) {
  std::vector<domain::Storyline> lines;
  for (int i = 0; i < 100; ++i) {
    // The ranges slide by one and overlap: storyline 0 has 0 to 20, storyline 99 has 99 to 119.
    domain::Storyline line("s" + std::to_string(i), domain::NovelId("n1"),
                           domain::StorylineType::kMainPlot, domain::StorylineStatus::kActive, i,
                           i + 20);
    line.name = "第" + std::to_string(i) + "条线：宗门与家族的旧账";
    // All hundred share this description and differ in name only by a number. The items below
    // repeat its words 宗门大比 and 家族秘闻, so each storyline has text in common with each item.
    line.description = "围绕宗门大比与家族秘闻展开的长线冲突";
    lines.push_back(std::move(line));
  }
  // Made once outside the loop, so its construction is not part of the measured time.
  const application::narrative::StorylineNormalizationProfile profile;
  // As one chapter's step matches its items: the storylines are read and
  // normalised once, then each item is matched.
  for (auto _ : state) {
    application::narrative::StorylineMatcher matcher(lines, profile);
    for (int i = 0; i < 5; ++i) {
      benchmark::DoNotOptimize(
          matcher.match("主线", "", "宗门大比中林岚揭开家族秘闻的一角" + std::to_string(i)));
    }
  }
}
BENCHMARK(BM_StorylineMatchFiveOfHundred)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
