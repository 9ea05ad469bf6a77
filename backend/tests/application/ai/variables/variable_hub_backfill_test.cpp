/*
 * Checks the copying of facts from novels, bibles and worldbuilding records into the Variable Hub.
 * A test fills the in-memory sources, runs the service and then reads the result back through the
 * Hub or straight from its table. Novels have to be changed before store_novels() passes them to
 * the repository, and the service is built afresh for each run while the Hub keeps its rows, which
 * is how repeated runs are tested. The cases cover skipped empty facts, values that already exist,
 * reshaped records and a failure in one novel among several.
 */
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "application/ai/variables/variable_hub_backfill.h"
#include "domain/novel/novel.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/in_memory_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

class FakeBible final : public BibleFactSource {
 public:
  std::optional<BibleFacts> find_bible(const std::string& novel_id) override {
    auto found = bibles.find(novel_id);
    if (found == bibles.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::string, BibleFacts> bibles;
};

// Returns the stored record or nothing, and throws for the one novel named in `failing`, so a test
// can break a single novel in the middle of a run.
class FakeWorldbuilding final : public WorldbuildingFactSource {
 public:
  std::optional<Json> find_dimensions(const std::string& novel_id) override {
    if (novel_id == failing) throw std::runtime_error("worldbuilding unreadable");
    auto found = records.find(novel_id);
    if (found == records.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::string, Json> records;
  std::string failing;
};

// The real SQLite Hub over a temp database; novels held in memory.
class BackfillTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    hub_ = std::make_unique<persistence::SqliteVariableHubRepository>(*db_);
  }

  // Returns a reference that the caller uses to set more fields. It stays valid when further
  // novels are added, because growing a deque at its end does not move its elements; a vector
  // could leave it dangling.
  domain::Novel& add_novel(const std::string& id, const std::string& title) {
    novels_.emplace_back(domain::NovelId(id), title, "作者", 0);
    return novels_.back();
  }
  void store_novels() {
    for (const auto& novel : novels_) repository_.save(novel);
  }

  // Builds a new service on the same Hub and sources at each call, so whatever a second run knows
  // about the first comes from the stored rows.
  VariableHubBackfillService service() {
    return VariableHubBackfillService(*hub_, repository_, &bible_, &worldbuilding_);
  }

  // "key=value" of the novel's stored facts, in key order.
  std::string stored(const std::string& novel_id) {
    std::string out;
    // Reads the table itself, so rows appear under the exact key they were written with. The
    // values are JSON text, which is why strings in the expected output keep their quotes and
    // numbers have none.
    for (const auto& row :
         db_->fetch_all("SELECT variable_key, value_json FROM variable_values WHERE scope_key = ? "
                        "ORDER BY variable_key",
                        nlohmann::json::array({"novel_id:" + novel_id}))) {
      if (!out.empty()) out += "\n";
      out += row["variable_key"].get<std::string>() + "=" + row["value_json"].get<std::string>();
    }
    return out;
  }

  std::unique_ptr<persistence::SqliteVariableHubRepository> hub_;
  persistence::InMemoryNovelRepository repository_;
  std::deque<domain::Novel> novels_;
  FakeBible bible_;
  FakeWorldbuilding worldbuilding_;
};

TEST_F(BackfillTest, WritesSetupFactsThatAreNotEmpty) {
  domain::Novel& plain = add_novel("n1", "T");
  // Zero is a fact and gets written; only empty values, such as this novel's missing premise and
  // genre, are left out.
  plain.target_chapters = 0;
  plain.target_words_per_chapter = 2500;
  domain::Novel& genres = add_novel("n2", "书二");
  // The leading block with the system marker is cut up to the blank line, and only the text after
  // it is stored as the premise.
  genres.premise = "【系统内部·叙事结构规划】\n块\n\n少年入山。";
  // The label keeps the inner text and loses just the outer spaces. The first part becomes
  // genre_major and the remaining parts that are not blank are joined as genre_theme, giving "修仙 /
  // 悬疑". A genre of one part, as in n3, writes no theme.
  genres.generation_prefs.locked_genre = " 都市 / 修仙 /  / 悬疑 ";
  genres.generation_prefs.locked_writing_style = " 冷峻 ";
  domain::Novel& single = add_novel("n3", "书三");
  single.generation_prefs.locked_genre = "都市";
  store_novels();

  // The 16 values are 3 for n1, 8 for n2 and 5 for n3.
  const auto result = service().backfill_all();
  EXPECT_EQ(
      result.to_dict().dump(),
      R"({"novels_seen":3,"novels_backfilled":3,"values_written":16,"skipped_existing":0,"errors":[]})");
  EXPECT_EQ(stored("n1"),
            "novel.setup.target_chapters=0\nnovel.setup.target_words_per_chapter=2500\nnovel.setup."
            "title=\"T\"");
  EXPECT_EQ(stored("n2"),
            "novel.setup.genre_label=\"都市 / 修仙 /  / 悬疑\"\nnovel.setup.genre_major=\"都市\"\n"
            "novel.setup.genre_theme=\"修仙 / 悬疑\"\nnovel.setup.premise=\"少年入山。\"\n"
            "novel.setup.target_chapters=0\nnovel.setup.target_words_per_chapter=2500\n"
            "novel.setup.title=\"书二\"\nnovel.setup.writing_style=\"冷峻\"");
  EXPECT_EQ(stored("n3"),
            "novel.setup.genre_label=\"都市\"\nnovel.setup.genre_major=\"都市\"\nnovel.setup."
            "target_chapters=0\n"
            "novel.setup.target_words_per_chapter=2500\nnovel.setup.title=\"书三\"");
  auto row = db_->fetch_one(
      "SELECT source_trace_id, source_node_key, metadata_json FROM variable_values LIMIT 1");
  EXPECT_EQ((*row)["source_trace_id"], "historical_backfill");
  EXPECT_EQ((*row)["source_node_key"], "variable-hub-backfill");
  // The row is stored as novel.setup.title, and the Hub also finds it under the shorter key
  // novel.title.
  EXPECT_EQ(hub_->get_value("novel.title", "novel_id:n1")->source_ref, "variable-hub-backfill");

  // A second run finds every fact and writes nothing.
  const auto again = service().backfill_all();
  EXPECT_EQ(
      again.to_dict().dump(),
      R"({"novels_seen":3,"novels_backfilled":0,"values_written":0,"skipped_existing":16,"errors":[]})");
}

// The novel offers three facts: title, target chapters and words per chapter. The first two
// already have a value, so one is written and two are skipped.
TEST_F(BackfillTest, NeverOverwritesAValueTheHubAlreadyHas) {
  add_novel("n1", "新书名");
  store_novels();
  domain::VariableWrite adopted;
  // Stored under the other name of the title, so the check for existing values has to see through
  // key aliases and not just compare the literal key.
  adopted.key = "novel.title";
  adopted.value = "采纳的书名";
  adopted.context_key = "novel_id:n1";
  hub_->set_value(adopted);
  // Written without the novel's context. A value the novel merely inherits still counts as
  // existing and blocks the write.
  domain::VariableWrite global;
  global.key = "novel.setup.target_chapters";
  global.value = 80;
  hub_->set_value(global);

  const auto result = service().backfill_novel("n1");
  EXPECT_EQ(result.skipped_existing, 2);
  EXPECT_EQ(result.values_written, 1);
  EXPECT_EQ(hub_->get_value("novel.setup.title", "novel_id:n1")->value, "采纳的书名");
}

TEST_F(BackfillTest, BibleAndWorldbuildingFacts) {
  add_novel("n1", "书");
  add_novel("n2", "书二");
  store_novels();
  BibleFacts bible;
  // The first record tests the reshaping: the nested id is unwrapped to "c1", an empty
  // mental_state becomes "NORMAL", a null voice_profile becomes an empty map, absent fields get
  // empty values and "extra" is dropped. The second has no name and is left out, so the list has
  // one entry.
  bible.characters = {
      Json::parse(R"({"character_id": {"value": "c1"}, "name": "林岚", "mental_state": "",
                                      "voice_profile": null, "reveal_chapter": 3, "extra": "x"})"),
      Json::parse(R"({"id": "c2", "name": ""})")};
  bible.locations = {Json::parse(R"({"id": "l1", "name": "青岚山", "location_type": "山门"})")};
  // The label and text are trimmed and the trailing colon goes, giving "语气: 冷峻". A note with blank
  // text is dropped, and one without a label gives its text alone.
  bible.style_notes = {{" 语气 ", "冷峻:"}, {"空", "  "}, {"", "短句"}};
  bible_.bibles["n1"] = bible;
  BibleFacts nameless;
  nameless.characters = {Json::parse(R"({"id": "c9"})")};
  bible_.bibles["n2"] = nameless;
  Json empty_dimensions = Json::object();
  for (const char* dimension : {"core_rules", "geography", "society", "culture", "daily_life"}) {
    empty_dimensions[dimension] = Json::object();
  }
  // "culture" is plain text and not a map, so it is left out of the combined value and gets no key
  // of its own.
  worldbuilding_.records["n1"] = Json::parse(R"({"society": {"阶层": "三等"}, "culture": "文字"})");
  worldbuilding_.records["n2"] = empty_dimensions;

  service().backfill_all();
  EXPECT_EQ(
      hub_->get_value("novel.characters.protagonist", "novel_id:n1")->value.dump(),
      R"({"active_wounds":[],"core_belief":"","description":"","hidden_profile":"","id":"c1",)"
      R"("idle_behavior":"","mental_state":"NORMAL","mental_state_reason":"","moral_taboos":[],"name":"林岚",)"
      R"("public_profile":"","relationships":[],"reveal_chapter":3,"verbal_tic":"","voice_profile":{}})");
  EXPECT_EQ(hub_->get_value("novel.characters.list", "novel_id:n1")->value.size(), 1u);
  EXPECT_EQ(hub_->get_value("locations.list", "novel_id:n1")->value.dump(),
            R"([{"description":"","id":"l1","name":"青岚山","parent_id":null,"type":"山门"}])");
  EXPECT_EQ(hub_->get_value("novel.style.guide", "novel_id:n1")->value, "语气: 冷峻\n短句");
  EXPECT_EQ(hub_->get_value("novel.worldbuilding", "novel_id:n1")->value.dump(),
            R"({"society":{"阶层":"三等"}})");
  EXPECT_EQ(hub_->get_value("worldbuilding.society", "novel_id:n1")->value.dump(),
            R"({"阶层":"三等"})");
  EXPECT_FALSE(hub_->get_value("novel.worldbuilding.culture", "novel_id:n1"));

  // A bible whose characters all lack names writes neither the list nor the protagonist, so no
  // empty list is left in the Hub.
  EXPECT_FALSE(hub_->get_value("novel.characters.list", "novel_id:n2"));
  EXPECT_FALSE(hub_->get_value("novel.characters.protagonist", "novel_id:n2"));
  // Five empty dimensions still make a combined value with five members, but none of them is
  // written under its own key, as the count of zero shows.
  EXPECT_EQ(hub_->get_value("novel.worldbuilding", "novel_id:n2")->value.size(), 5u);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM variable_values WHERE variable_key LIKE 'novel.worldbuilding.%' "
            "AND scope_key = 'novel_id:n2'"),
      0);
}

TEST_F(BackfillTest, FailuresAndUnknownNovels) {
  add_novel("n1", "书");
  add_novel("n2", "书二");
  store_novels();
  worldbuilding_.failing = "n1";
  const auto all = service().backfill_all();
  // An exception from one novel is recorded as "id: message" and the run goes on, so n2 is still
  // backfilled.
  EXPECT_EQ(all.errors, std::vector<std::string>{"n1: worldbuilding unreadable"});
  EXPECT_EQ(all.novels_backfilled, 1);
  // What the failed novel wrote before the error stays.
  EXPECT_TRUE(hub_->get_value("novel.setup.title", "novel_id:n1"));

  // An unknown id is reported in the result and still counts as seen, whereas a blank id is a
  // caller's mistake and throws.
  const auto unknown = service().backfill_novel("missing");
  EXPECT_EQ(unknown.to_dict().dump(),
            R"({"novels_seen":1,"novels_backfilled":0,"values_written":0,"skipped_existing":0,)"
            R"("errors":["missing: 小说“missing”不存在，可能已被删除，请刷新后重试"]})");
  try {
    service().backfill_novel("  ");
    FAIL() << "a blank id was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试");
  }
  // Without the bible and worldbuilding stores only setup facts are written.
  VariableHubBackfillService setup_only(*hub_, repository_);
  // The three skipped facts are the title and the two targets that backfill_all() stored for n2
  // above.
  EXPECT_EQ(setup_only.backfill_novel("n2").skipped_existing, 3);
}

}  // namespace
}  // namespace vellumor::application
