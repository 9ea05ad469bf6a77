// Worldbuilding stream parsing, cast graph rebuild and chapter inference.
// Targets: parser `feed` at most 5 ms CPU per chunk on a 20 KB answer fed in
// 50-character chunks; a cast graph of 5,000 facts rebuilt in at most 20 ms;
// one chapter's inference over 30 links in at most 20 ms.

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/cast/cast_service.h"
#include "application/knowledge_graph/knowledge_graph_service.h"
#include "application/world/worldbuilding_stream_parser.h"
#include "common/text/code_points.h"
#include "domain/structure/story_node.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace {

using namespace vellumor;
using nlohmann::ordered_json;

// The function-local static loads the YAML on the first call and returns the same object
// afterwards. BM_WorldbuildingParserFeed reaches it through long_answer() before its timed loop,
// so the load is not measured.
const application::world::WorldbuildingContract& contract() {
  static const auto loaded = application::world::load_worldbuilding_contract(
      std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "shared" / "taxonomy" /
      "worldbuilding_contract_cn_v1.yaml");
  return loaded;
}

// About 20 KB: every field near the 500-character limit.
std::string long_answer() {
  // ordered_json keeps insertion order, so dimensions and fields come out in contract order; plain
  // json would sort them by key.
  ordered_json root = ordered_json::object();
  for (const auto& dimension : contract().dimensions) {
    ordered_json block = ordered_json::object();
    for (const auto& [field, label] : dimension.fields) {
      std::string text;
      while (text::code_point_length(text) < 400) text += "山川城池与往来商旅，";
      // The phrase is ten code points of three UTF-8 bytes each, so the loop ends after 40 rounds
      // with 400 characters in 1,200 bytes.
      block[field] = text;
    }
    root[dimension.key] = block;
  }
  return root.dump(2);
}

// Each iteration feeds the whole answer to a new parser, so no pass inherits what an earlier one
// consumed. Parser construction counts towards the measured time.
void BM_WorldbuildingParserFeed(benchmark::State& state) {
  const std::string answer = long_answer();
  constexpr std::size_t kChunk = 50;
  // Rounds up so that a short last chunk is counted: 101 bytes give (101 + 49) / 50 = 3. The unit
  // is bytes, so a boundary can fall inside a three-byte character and split it between two feed
  // calls.
  const std::size_t chunks = (answer.size() + kChunk - 1) / kChunk;
  std::size_t published = 0;
  for (auto _ : state) {
    application::world::WorldbuildingStreamIncrementalParser parser(contract());
    for (std::size_t pos = 0; pos < answer.size(); pos += kChunk) {
      published += parser.feed(std::string_view(answer).substr(pos, kChunk)).size();
    }
  }
  benchmark::DoNotOptimize(published);
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.counters["chunks"] = static_cast<double>(chunks);
  // kIsRate divides the chunk total by the measured time and kInvert flips that into seconds per
  // chunk. With 400 chunks, 10 iterations and 2 s, 4,000 / 2 = 2,000 per second becomes 0.0005 s.
  state.counters["per_chunk"] =
      benchmark::Counter(static_cast<double>(chunks) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WorldbuildingParserFeed)->Unit(benchmark::kMillisecond);

// Only build_cast_graph is timed. Subject, predicate and object repeat every 1,200 facts, the
// least common multiple of 400 and 6, so f-0 and f-1200 state the same relation under different
// ids.
void BM_CastGraphRebuild(benchmark::State& state) {
  std::vector<domain::knowledge::KnowledgeTriple> facts;
  const char* predicates[] = {"朋友", "师徒/暧昧", "是", "性格是", "持有", "敌对"};
  for (int index = 0; index < 5000; ++index) {
    domain::knowledge::KnowledgeTriple fact;
    fact.id = fmt::format("f-{}", index);
    fact.subject = fmt::format("角色{}", index % 400);
    fact.predicate = predicates[index % 6];
    // The predicate at position 2 takes a role description as its object. The others point seven
    // characters ahead, wrapping at 400: index 395 links 角色395 to 角色2.
    fact.object = index % 6 == 2 ? "主要角色" : fmt::format("角色{}", (index + 7) % 400);
    if (index % 10 == 0) fact.entity_type = "character";
    facts.push_back(std::move(fact));
  }
  for (auto _ : state) benchmark::DoNotOptimize(application::build_cast_graph(facts));
}
BENCHMARK(BM_CastGraphRebuild)->Unit(benchmark::kMillisecond);

void BM_ChapterInference30Links(benchmark::State& state) {
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vellumor-bench-inference-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  {
    persistence::DatabaseConnection db((dir / "vellumor.db").string(),
                                       std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                           "infrastructure" / "persistence" / "database");
    db.get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db.get_connection().commit();
    // Being a named local, this lives until the block ends and so spans the saves and the timed
    // runs; an unnamed temporary would be destroyed at once.
    persistence::SqliteWritesBypass direct_writes;
    persistence::SqliteTripleRepository triples(db);
    persistence::SqliteChapterElementRepository elements(db);
    persistence::SqliteStoryNodeRepository nodes(db);
    domain::StoryNode chapter("node-1", "n1", domain::NodeType::kChapter, 1, "第一章", 1);
    chapter.pov_character_id = "char-0";
    nodes.save(chapter);
    const struct {
      domain::ElementType type;
      domain::RelationType relation;
      int count;
    } kLinks[] = {{domain::ElementType::kCharacter, domain::RelationType::kAppears, 10},
                  {domain::ElementType::kLocation, domain::RelationType::kScene, 5},
                  {domain::ElementType::kItem, domain::RelationType::kUses, 5},
                  {domain::ElementType::kOrganization, domain::RelationType::kInvolved, 5},
                  {domain::ElementType::kEvent, domain::RelationType::kOccurs, 5}};
    int order = 0;
    for (const auto& kind : kLinks) {
      for (int index = 0; index < kind.count; ++index) {
        domain::ChapterElement link(
            fmt::format("elem-{}", order), "node-1", kind.type,
            fmt::format("{}-{}", domain::to_text(kind.type), index), kind.relation,
            index % 2 == 0 ? domain::Importance::kMajor : domain::Importance::kNormal);
        // The counter runs on across the kinds and is raised after the id is formatted, so ids
        // start at 0 and appearance_order at 1: the first location link is elem-10 with order 11.
        link.appearance_order = ++order;
        elements.save(link);
      }
    }
    application::KnowledgeGraphService service(triples, elements, nodes);
    std::size_t candidates = 0;
    if (state.range(0) == 1) {
      // The lookup of the stored relations alone.
      service.infer_from_chapter("node-1");
      // One inference and the key collection happen before the loop, so this mode times
      // find_relation_ids alone, with the same keys in each iteration.
      std::vector<domain::bible::Triple::RelationKey> keys;
      for (const auto& candidate : service.build_candidates("node-1"))
        keys.push_back(candidate.triple.get_relation_key());
      for (auto _ : state) candidates += triples.find_relation_ids("n1", keys).size();
    } else {
      // Nothing is reset between iterations, so each run after the first works on the database as
      // the earlier ones left it.
      for (auto _ : state) candidates += service.infer_from_chapter("node-1").size();
    }
    state.counters["candidates_per_run"] =
        static_cast<double>(candidates) / static_cast<double>(state.iterations());
  }
  std::error_code ignored;
  // The inner block has ended, so the repositories and the connection are already destroyed when
  // their folder is deleted. The error_code overload keeps a failed cleanup from throwing.
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_ChapterInference30Links)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
