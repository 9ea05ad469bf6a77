// Staged and streamed bible generation through the real prompt nodes, over a
// real database: retries, default data, id collisions, parent ordering, the
// stream's events with the keyless mock and with a scripted model.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <set>

#include "application/ai/model_failure.h"
#include "application/bible/auto_bible_generator.h"
#include "application/bible/bible_generation_run.h"
#include "application/bible/bible_service.h"
#include "application/bible/generation_failure_store.h"
#include "application/bible/location_triple_sync.h"
#include "application/knowledge/auto_knowledge_generator.h"
#include "application/knowledge/knowledge_service.h"
#include "application/world/worldbuilding_service.h"
#include "common/text/code_points.h"
#include "infrastructure/llm/provider_test_support.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "support/logging/log_capture.h"

namespace vellumor::application {
namespace {

using nlohmann::ordered_json;
namespace fake = vellumor::fake_model;

// Builds the bible, worldbuilding, knowledge and prompt services over one test database, leaving
// the model as the one part each test chooses. Checks read back through the same services the
// generator writes to.
class AutoBibleGeneratorTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because add_novel and the repositories below work on its
    // database.
    DatabaseTest::SetUp();
    add_novel("n1");
    bibles_ = std::make_unique<persistence::SqliteBibleRepository>(*db_);
    novels_ = std::make_unique<persistence::SqliteNovelRepository>(*db_);
    triples_ = std::make_unique<persistence::SqliteTripleRepository>(*db_);
    sync_ = std::make_unique<BibleLocationTripleSyncService>(*triples_);
    bible_ = std::make_unique<BibleService>(
        BibleService::Collaborators{*bibles_, novels_.get(), sync_.get()});
    // This repository is given the database path, unlike its neighbours, which share the db_
    // handle.
    world_store_ = std::make_unique<persistence::WorldbuildingRepository>(db_path());
    world_ = std::make_unique<world::WorldbuildingService>(*world_store_);
    knowledge_store_ = std::make_unique<persistence::SqliteKnowledgeRepository>(*db_);
    knowledge_ = std::make_unique<KnowledgeService>(*knowledge_store_);
    // Prompts come from the packages in the source tree, so a changed prompt package can change
    // what these tests send to the model.
    manager_ = std::make_unique<infrastructure::prompts::PromptManager>(
        db_.get(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages");
    registry_ = std::make_unique<infrastructure::prompts::PromptRegistry>(manager_.get());
  }

  // Each call wires a new generator to the same stores, so anything it saves can be checked
  // through bible_ or triples_ after the generator is gone.
  AutoBibleGenerator generator(domain::LLMService& llm) {
    return AutoBibleGenerator(llm, *bible_, world_.get(), triples_.get(), registry_.get());
  }

  // The stream's events as "event:phase" lines (data events by type).
  std::vector<std::string> stream(domain::LLMService& llm, const std::string& stage) {
    // One model serves both generators, so a scripted reply meant for the bible also answers the
    // knowledge step that follows.
    AutoBibleGenerator bible_generator = generator(llm);
    AutoKnowledgeGenerator knowledge(llm, *knowledge_, registry_.get());
    // The novel lookup is a stub that knows "n1" and nothing else. The two generators are locals,
    // so the run must finish before this helper returns.
    BibleGenerationDeps deps{bible_generator, knowledge,
                             [](const std::string& id) -> std::optional<NovelDTO> {
                               if (id != "n1") return std::nullopt;
                               NovelDTO novel;
                               novel.id = id;
                               novel.title = "渡海";
                               novel.premise = "少年渡海寻师";
                               novel.target_chapters = 30;
                               return novel;
                             }};
    std::vector<std::string> events;
    run_bible_generation_stream(
        deps, "n1", stage, [&](const std::string& event, const ordered_json& payload) {
          // Flattens each event to one string: a phase payload of "init" becomes "phase:init", and
          // a closing event becomes "done:" plus its message. Any event other than phase and data
          // must carry a string "message", since the payload is const and a missing key cannot be
          // created on access.
          if (event == "phase")
            events.push_back("phase:" + payload["phase"].get<std::string>());
          else if (event == "data")
            events.push_back("data:" + payload["type"].get<std::string>());
          else
            events.push_back(event + ":" + payload["message"].get<std::string>());
          // Returns true for every event, so these tests always let the stream run to its own end.
          return true;
        });
    return events;
  }

  // Tells whether an event occurred at all; position and repetition are not looked at.
  static bool has(const std::vector<std::string>& events, const std::string& wanted) {
    return std::find(events.begin(), events.end(), wanted) != events.end();
  }

  // Declared ahead of the repositories, so it exists before SetUp runs and is destroyed after all
  // of them.
  persistence::SqliteWritesBypass direct_writes_;
  // The pointers are declared in the order they depend on each other. Members are destroyed in
  // reverse, so each service goes before the repository it was built on; keep that order when
  // adding one.
  std::unique_ptr<persistence::SqliteBibleRepository> bibles_;
  std::unique_ptr<persistence::SqliteNovelRepository> novels_;
  std::unique_ptr<persistence::SqliteTripleRepository> triples_;
  std::unique_ptr<BibleLocationTripleSyncService> sync_;
  std::unique_ptr<BibleService> bible_;
  std::unique_ptr<persistence::WorldbuildingRepository> world_store_;
  std::unique_ptr<world::WorldbuildingService> world_;
  std::unique_ptr<persistence::SqliteKnowledgeRepository> knowledge_store_;
  std::unique_ptr<KnowledgeService> knowledge_;
  std::unique_ptr<infrastructure::prompts::PromptManager> manager_;
  std::unique_ptr<infrastructure::prompts::PromptRegistry> registry_;
};

TEST_F(AutoBibleGeneratorTest, UnparseableAnswersAreRetriedWithAReminderThenFail) {
  // The fake server plays the provider over HTTP, so the real provider code and its parsing are
  // exercised. Its single scripted reply answers every request of the test.
  fake::FakeModelServer server;
  server.on("POST", "/v1/responses",
            {fake::Reply::json(fake::wire::responses_answer({"抱歉，我无法给出 JSON"}))});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  AutoBibleGenerator bible_generator = generator(provider);
  try {
    bible_generator.generate_and_save("n1", "少年渡海寻师", 30, "characters");
    // Reached when nothing was thrown; without it a silent success would pass the test.
    ADD_FAILURE() << "no failure";
  } catch (const ModelFailureError& e) {
    // The author is told the answer was unusable; the parser's text stays in the log.
    EXPECT_EQ(std::string(e.what()), kModelAnswerUnusable);
    EXPECT_EQ(e.failure().code, "MODEL_ANSWER_UNUSABLE");
  }
  const auto requests = server.requests("/v1/responses");
  // One first attempt and two retries.
  ASSERT_EQ(requests.size(), 3u);
  // The first request must not contain the reminder, which would make no sense before a failure;
  // the second must name the failed JSON parsing.
  EXPECT_EQ(requests[0].body.find("【重要提醒】"), std::string::npos);
  EXPECT_NE(requests[1].body.find("【重要提醒】上次JSON解析失败"), std::string::npos);
  // The bible record itself exists after the failed run, with an empty cast. The arrow depends on
  // that, as it reads the result without checking it.
  EXPECT_TRUE(bible_->get_bible_by_novel("n1")->at("characters").empty());
}

TEST_F(AutoBibleGeneratorTest, RetryWarningsCarryNoKey) {
  // The warning before each retry logged the model's failure text as it came,
  // key and bearer token included.
  fake::FakeModelServer server;
  // The error body carries the same key twice, bare and behind "Bearer", so both forms must be
  // masked.
  server.on(
      "POST", "/v1/responses",
      {fake::Reply::json(
          fake::wire::error_body("bad key sk-test-0123456789 Bearer sk-test-0123456789"), 401)});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  // Has to exist before the generator runs, or the warnings would be missed.
  LogCapture log;
  try {
    generator(provider).generate_and_save("n1", "少年渡海寻师", 30, "characters");
  } catch (const std::exception&) {
    // The failure itself is another test's subject.
  }
  // Proves that a retry warning was logged at all; otherwise the next check would pass on an empty
  // log.
  EXPECT_TRUE(log.contains("LLM调用异常，重试 1/")) << log.dump();
  // Looks for the digits alone, so a mask that removes just the prefix of the key still fails.
  EXPECT_FALSE(log.contains("0123456789")) << log.dump();
}

TEST(ScrubSecretsTest, VeryLongTokensAreMaskedWhole) {
  // Tokens of a few thousand characters overflowed the recursive matcher.
  const std::string token(200000, 'a');
  struct Case {
    std::string text;
    std::string scrubbed;
  };
  // The cases show where a token ends and what survives. "Bearer " and "key=" stay and only their
  // value is masked, while tokens starting with "sk-" or "AIza" vanish prefix included. A space,
  // an "&" and a full-width "。" each end a token, and so does the end of the text.
  const Case kCases[] = {
      {"auth Bearer " + token + " end", "auth Bearer *** end"},
      {"url ?key=" + token + "&x=1", "url ?key=***&x=1"},
      {"密钥sk-" + token, "密钥***"},
      {"AIza" + token + "。", "***。"},
  };
  for (const auto& c : kCases) {
    // Traces with the short masked text, because the input holds 200000 characters.
    SCOPED_TRACE(c.scrubbed);
    EXPECT_EQ(scrub_secrets(c.text), c.scrubbed);
  }
}

// An empty answer used to store an invented default cast, place and style,
// so the failed generation looked like a generated bible.
TEST_F(AutoBibleGeneratorTest, AnEmptyAnswerFailsAndStoresNothing) {
  fake::FakeModelServer server;
  // An empty object parses as JSON, so this takes a different path from the unparseable answer
  // above: the failure has to come from the missing content.
  server.on("POST", "/v1/responses", {fake::Reply::json(fake::wire::responses_answer({"{}"}))});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  EXPECT_THROW(generator(provider).generate_and_save("n1", "少年渡海寻师", 30, "all"),
               ModelFailureError);
  // Copies the stored bible once, so the three checks look at the same state.
  const ordered_json stored = *bible_->get_bible_by_novel("n1");
  EXPECT_TRUE(stored["characters"].empty());
  EXPECT_TRUE(stored["locations"].empty());
  EXPECT_TRUE(stored["style_notes"].empty()) << stored.dump();
}

TEST_F(AutoBibleGeneratorTest, ARefusedKeyIsToldAsSuchWithoutTheProvidersBody) {
  fake::FakeModelServer server;
  // The body text is a marker: it must not turn up in the message shown to the author.
  server.on("POST", "/v1/responses",
            {fake::Reply::json(fake::wire::error_body("invalid api key"), 401)});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  try {
    generator(provider).generate_and_save("n1", "少年渡海寻师", 30, "characters");
    ADD_FAILURE() << "no failure";
  } catch (const ModelFailureError& e) {
    // The refused key has its own code, distinct from the unusable answer, so a caller can tell a
    // configuration problem from a bad reply.
    EXPECT_EQ(e.failure().code, "MODEL_KEY_REFUSED");
    EXPECT_EQ(std::string(e.what()).find("invalid api key"), std::string::npos) << e.what();
  }
}

// Keyless "bible-all" got the worldbuilding answer alone: no cast, no places.
TEST_F(AutoBibleGeneratorTest, KeylessAllStoresCastPlacesStyleAndWorld) {
  // The mock needs no key and no server, so the content checked here is its built-in sample data.
  llm::MockProvider mock;
  generator(mock).generate_and_save("n1", "少年渡海寻师", 30, "all");
  const ordered_json stored = *bible_->get_bible_by_novel("n1");
  ASSERT_EQ(stored["characters"].size(), 3u);
  EXPECT_EQ(stored["characters"][1]["name"], "示例人物乙");
  ASSERT_EQ(stored["locations"].size(), 3u);
  // A set makes the comparison independent of stored order. It would also hide duplicates, which
  // is why the size is asserted first.
  std::set<std::string> places;
  for (const auto& location : stored["locations"])
    places.insert(location["name"].get<std::string>());
  EXPECT_EQ(places, (std::set<std::string>{"示例起始地点", "示例转折地点", "示例承压地点"}));
  EXPECT_FALSE(stored["style"].get<std::string>().empty());
}

TEST_F(AutoBibleGeneratorTest, LocationsAreStoredParentFirstWithUniqueIdsAndRunsAreIdempotent) {
  // Each entry tests one rule: a child listed before its parent, a palace with two kinds of
  // connection, a second entry reusing the id "palace", an island with no id and an unknown
  // parent, two places that are each other's parent, and a city that the palace refers to before
  // it appears.
  const ordered_json answer = {
      {"locations",
       {{{"id", "hall"},
         {"name", "大殿"},
         {"description", "殿"},
         {"type", "殿"},
         {"parent_id", "palace"}},
        {{"id", "palace"},
         {"name", "皇宫"},
         {"description", "宫"},
         {"type", "宫殿"},
         {"connections", {"通往京城的御道", {{"target", "京城"}, {"relation", "位于"}}}}},
        {{"id", "palace"}, {"name", "别院"}, {"description", "院"}},
        {{"name", "孤岛"}, {"description", "岛"}, {"parent_id", "nowhere"}},
        {{"id", "a"}, {"name", "甲"}, {"description", ""}, {"parent_id", "b"}},
        {{"id", "b"}, {"name", "乙"}, {"description", ""}, {"parent_id", "a"}},
        {{"id", "city"}, {"name", "京城"}, {"description", "城"}, {"type", "城市"}}}}};
  fake::FakeModelServer server;
  server.on("POST", "/v1/responses",
            {fake::Reply::json(fake::wire::responses_answer({answer.dump()}))});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  AutoBibleGenerator bible_generator = generator(provider);
  bible_generator.generate_and_save("n1", "p", 30, "locations");

  std::vector<std::string> order;
  const ordered_json stored = *bible_->get_bible_by_novel("n1");
  for (const auto& location : stored["locations"]) {
    // Writes each place as "id>parent", with "-" for a root, so the whole forest compares as a
    // list of strings.
    order.push_back(
        location["id"].get<std::string>() + ">" +
        (location["parent_id"].is_null() ? "-" : location["parent_id"].get<std::string>()));
  }
  // Stored lists come back ordered by id; what matters is the forest.
  std::sort(order.begin(), order.end());
  // "hall" keeps its parent although it came first. The third entry finds "palace" taken and gets
  // "n1-loc-3-2"; the fourth has no id and gets "n1-loc-4", and its unknown parent is dropped. The
  // cycle between "a" and "b" is broken by making both roots.
  EXPECT_EQ(order, (std::vector<std::string>{"a>-", "b>-", "city>-", "hall>palace", "n1-loc-3-2>-",
                                             "n1-loc-4>-", "palace>-"}));
  // One connection triple; the "位于" connection comes from the tree instead.
  const auto connections = triples_->search_by_predicate_sync("n1", {"通往"});
  ASSERT_EQ(connections.size(), 1u);
  // "通往京城的御道" names the city by its name, and the triple holds the id. The city is the last entry
  // of the answer, so connections can be resolved only once all places are known.
  EXPECT_EQ(connections[0].object_id, "city");

  // A second run skips every id already stored and derives no new triples.
  bible_generator.generate_and_save("n1", "p", 30, "locations");
  // The server gives the same answer again, so a count of 2 would mean the connection had been
  // derived twice.
  EXPECT_EQ(triples_->search_by_predicate_sync("n1", {"通往"}).size(), 1u);
}

// A relationship is a sentence naming another character (its predicate read
// from the words) or an object naming target and relation; one naming nobody
// known makes no triple.
TEST_F(AutoBibleGeneratorTest, RelationshipsBecomeCharacterTriples) {
  // "林舟" carries three relationships: a sentence naming "沈月", an object pointing at "顾川", and a
  // sentence about an unnamed passer-by, which must leave no triple.
  const ordered_json answer = {
      {"characters",
       {{{"id", "lin"},
         {"name", "林舟"},
         {"role", "主角"},
         {"description", "少年"},
         {"relationships",
          {"与沈月是师徒，随她学剑",
           {{"target", "顾川"}, {"description", "旧怨"}},
           "认识一位路人"}}},
        {{"id", "shen"}, {"name", "沈月"}, {"role", "师父"}, {"description", "剑客"}},
        {{"id", "gu"}, {"name", "顾川"}, {"role", "对手"}, {"description", "宿敌"}}}}};
  fake::FakeModelServer server;
  server.on("POST", "/v1/responses",
            {fake::Reply::json(fake::wire::responses_answer({answer.dump()}))});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  generator(provider).generate_and_save("n1", "p", 30, "characters");

  // The predicate is read from the sentence: "是师徒" becomes "师徒关系".
  const auto mentor = triples_->search_by_predicate_sync("n1", {"师徒关系"});
  ASSERT_EQ(mentor.size(), 1u);
  EXPECT_EQ(mentor[0].subject_id, "n1-char-1");  // generated ids carry the novel
  EXPECT_EQ(mentor[0].object_id, "n1-char-2");
  // The object has a description but no relation, so it falls back to the plain predicate "关系".
  // One result also shows that the search compares whole predicates, since "师徒关系" contains this
  // word and is not returned.
  const auto plain = triples_->search_by_predicate_sync("n1", {"关系"});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].object_id, "n1-char-3");
  // The object's description travels with the triple, so the detail is not lost when the predicate
  // is generic.
  EXPECT_EQ(plain[0].description.value_or(""), "旧怨");
}

TEST_F(AutoBibleGeneratorTest, KeylessStreamOfAllStoresEveryPart) {
  llm::MockProvider mock;
  const auto events = stream(mock, "all");
  ASSERT_FALSE(events.empty());
  // The first and last events are pinned by position; the ones between are checked for presence
  // alone, so their order may change without failing this test.
  EXPECT_EQ(events.front(), "phase:init");
  EXPECT_EQ(events.back(), "done:全部生成完成！");
  for (const char* wanted : {"phase:worldbuilding_done", "phase:characters_done",
                             "phase:locations_done", "phase:knowledge", "data:style",
                             "data:worldbuilding_dimension", "data:character", "data:location"}) {
    EXPECT_TRUE(has(events, wanted)) << wanted;
  }
  const ordered_json stored = *bible_->get_bible_by_novel("n1");
  EXPECT_EQ(stored["characters"].size(), 3u);
  EXPECT_EQ(stored["locations"].size(), 3u);
  EXPECT_FALSE(stored["style"].get<std::string>().empty());
  const auto worldbuilding = world_->get_worldbuilding("n1");
  ASSERT_TRUE(worldbuilding);
  EXPECT_EQ(worldbuilding->schema_version, 2);
  // One map triple for each of the three stored places.
  EXPECT_EQ(triples_->search_by_predicate_sync("n1", {"地图地点"}).size(), 3u);
  // A successful run leaves no failure entry for the novel; the failing stream further down
  // expects one.
  EXPECT_FALSE(bible_generation_state::get("n1"));
}

TEST_F(AutoBibleGeneratorTest, StreamedChildBeforeItsParentIsHeldBack) {
  // "hall" arrives before its parent "palace", and the parent of "hut" never arrives.
  const std::string answer =
      R"({"locations": [{"id": "hall", "name": "大殿", "description": "殿", "type": "殿", "parent_id": "palace"},)"
      R"({"id": "palace", "name": "皇宫", "description": "宫", "type": "宫殿"},)"
      R"({"id": "hut", "name": "茅屋", "description": "屋", "parent_id": "never"}]})";
  fake::FakeModelServer server;
  std::vector<std::string> pieces;
  const std::size_t length = text::code_point_length(answer);
  // Cuts by code points, so no Chinese character is split between pieces. Forty characters is
  // shorter than each entry, so objects arrive in fragments and must be assembled before they can
  // be stored.
  for (std::size_t at = 0; at < length; at += 40)
    pieces.push_back(text::slice(answer, at, at + 40));
  fake::Reply reply = fake::Reply::sse(fake::wire::responses_stream(pieces));
  server.on("POST", "/v1/responses", {reply});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  // The bible record is created up front here, whereas the stream of all stages above starts
  // without this step.
  bible_->ensure_bible_for_novel("n1");
  const auto events = stream(provider, "locations");
  EXPECT_TRUE(has(events, "phase:locations_done")) << events.size();

  std::map<std::string, std::string> parents;
  const ordered_json stored = *bible_->get_bible_by_novel("n1");
  for (const auto& location : stored["locations"]) {
    parents[location["id"]] =
        location["parent_id"].is_null() ? "-" : location["parent_id"].get<std::string>();
  }
  // "hall" is stored with its parent even though it was streamed first. "hut" is not lost when its
  // parent fails to appear: it is kept as a root.
  EXPECT_EQ(parents, (std::map<std::string, std::string>{
                         {"hall", "palace"}, {"hut", "-"}, {"palace", "-"}}));
}

TEST_F(AutoBibleGeneratorTest, FailingModelIsReportedWithoutItsKeyAndRecorded) {
  fake::FakeModelServer server;
  // Every request is refused, so both the characters step and the knowledge step fail.
  server.on(
      "POST", "/v1/responses",
      {fake::Reply::json(
          fake::wire::error_body("bad key sk-test-0123456789 Bearer sk-test-0123456789"), 401)});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  bible_->ensure_bible_for_novel("n1");
  const auto events = stream(provider, "characters");
  // A failing characters stream ends the block with nothing; knowledge then fails.
  ASSERT_FALSE(events.empty());
  const std::string last = events.back();
  // A search that may match only at position 0, which makes this a starts-with test; the text
  // after the prefix is free to vary.
  EXPECT_EQ(last.rfind("error:生成失败：", 0), 0u) << last;
  EXPECT_EQ(last.find("0123456789"), std::string::npos) << last;
  // The failure is also kept under the novel's id, so it can be read after the stream has ended.
  // Its text has to be masked as well, since it is a second way out for the key.
  const auto entry = bible_generation_state::get("n1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->stage, "characters");
  EXPECT_EQ(entry->error.find("0123456789"), std::string::npos) << entry->error;

  // Checks the masking directly: the value after "key=" ends at the space, and a dot does not end
  // a bearer token.
  EXPECT_EQ(scrub_secrets("url https://h/v1?key=AIzaSyA0123456789012345678901 auth Bearer abc.def"),
            "url https://h/v1?key=*** auth Bearer ***");
}

}  // namespace
}  // namespace vellumor::application
