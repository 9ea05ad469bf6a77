// The bible service over real stores in a temp database file: the location
// triples it keeps in step, the bulk update's keep-versus-clear rules, the
// forest check, rename propagation and the per-novel serialisation.

#include <thread>

#include <gtest/gtest.h>

#include "application/bible/bible_service.h"
#include "application/bible/bible_snapshot_state.h"
#include "application/bible/character_rename_service.h"
#include "application/bible/location_triple_sync.h"
#include "domain/shared/errors.h"
#include "domain/structure/story_node.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

// Builds the service over real repositories that share one database, with novel n1 and its empty
// bible in place before each test. Tests act through the service and then read the tables or
// repositories directly to see what was stored.
class BibleServiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // The base class opens the database that the repositories below take by reference, so it has
    // to run first.
    DatabaseTest::SetUp();
    bibles_ = std::make_unique<persistence::SqliteBibleRepository>(*db_);
    novels_ = std::make_unique<persistence::SqliteNovelRepository>(*db_);
    triples_ = std::make_unique<persistence::SqliteTripleRepository>(*db_);
    nodes_ = std::make_unique<persistence::SqliteStoryNodeRepository>(*db_);
    sync_ = std::make_unique<BibleLocationTripleSyncService>(*triples_);
    // The listener notes each novel id it is told about, so a test can check both which novel was
    // announced and how many times.
    renames_ = std::make_unique<CharacterRenameService>(
        *db_, std::vector<CharacterRenameService::Listener>{
                  [this](const std::string& novel_id) { renamed_novels_.push_back(novel_id); }});
    // The service receives a reference and raw pointers only; the fixture keeps ownership. It is
    // the last member declared, so it is destroyed before the objects it points to.
    service_ = std::make_unique<BibleService>(
        BibleService::Collaborators{*bibles_, novels_.get(), sync_.get(), renames_.get()});
    // The novel has to exist first, because ensuring a bible for an unknown novel throws.
    add_novel("n1");
    service_->ensure_bible_for_novel("n1");
  }

  // The novel's triples as "subject predicate object" lines, sorted.
  std::vector<std::string> triple_lines(const std::string& novel_id = "n1") {
    std::vector<std::string> lines;
    for (const auto& triple : triples_->get_by_novel_sync(novel_id)) {
      lines.push_back(triple.subject_id + " " + triple.predicate + " " + triple.object_id);
    }
    // Sorting makes the comparison independent of the order in which the store returns rows.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // A null parent marks a root. The description is empty on purpose, which lets a test see what a
  // triple uses in its place.
  static Json location(const char* id, const char* name, Json parent = nullptr,
                       const char* type = "城市") {
    return {{"id", id},
            {"name", name},
            {"description", ""},
            {"location_type", type},
            {"parent_id", parent}};
  }

  // The lists a test does not care about go out as empty arrays. That includes locations when only
  // characters are given, so such a call also tells the service that the bible has no locations.
  Json update(const Json& characters, const Json& locations = Json::array()) {
    return service_->update_bible("n1", characters, Json::array(), locations, Json::array(),
                                  Json::array());
  }

  // Held for the whole test and declared first, so it outlives the repositories and the service on
  // destruction.
  persistence::SqliteWritesBypass direct_writes_;
  std::unique_ptr<persistence::SqliteBibleRepository> bibles_;
  std::unique_ptr<persistence::SqliteNovelRepository> novels_;
  std::unique_ptr<persistence::SqliteTripleRepository> triples_;
  std::unique_ptr<persistence::SqliteStoryNodeRepository> nodes_;
  std::unique_ptr<BibleLocationTripleSyncService> sync_;
  std::unique_ptr<CharacterRenameService> renames_;
  std::vector<std::string> renamed_novels_;
  std::unique_ptr<BibleService> service_;
};

// The ids are pinned to literal values because they are computed again on each sync. If the hashed
// name changed, triples already stored could no longer be found under their ids.
TEST(LocationTripleIds, AreNameBasedUuidsPinnedAcrossVersions) {
  // Cross-checked against an independent UUIDv5 (URL namespace).
  EXPECT_EQ(stable_containment_triple_id("n1", "l1"), "c3bd2435-e7c5-5c6e-9d13-7d9662d4f2f2");
  EXPECT_EQ(stable_anchor_triple_id("n1", "l1"), "d5ee29be-1268-53a6-9f33-93864f30cc34");
  // The novel id is part of the hashed name, so two novels may both use the location id l1.
  EXPECT_NE(stable_containment_triple_id("n2", "l1"), stable_containment_triple_id("n1", "l1"));
}

// The cases cover Chinese fragments and English words in any letter case. Types that match
// nothing, such as other or an empty text, end up as region, so the function has an answer for
// each input here.
TEST(LocationKinds, FirstMatchingRuleWins) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"边城", "city"},       {"Capital CITY", "city"}, {"天剑宗", "faction"}, {"秘境", "region"},
      {"领域", "region"},     {"遗迹", "realm"},        {"other", "region"},   {"", "region"},
      {"藏经阁", "building"}, {"Building", "building"}, {"Realm", "realm"}};
  for (const auto& [type, kind] : cases) EXPECT_EQ(location_kind(type), kind) << type;
}

TEST_F(BibleServiceTest, LocationTriplesFollowTheForest) {
  // A chain of three: the hall lies in the palace and the palace in the city. Each location gets a
  // map triple pointing at itself, and each one with a parent gets a containment triple, which
  // makes 3 + 2 = 5 lines.
  update(Json::array(),
         Json::array({location("city", "京城"), location("palace", "皇宫", "city", "宫殿"),
                      location("hall", "大殿", "palace", "殿")}));
  EXPECT_EQ(triple_lines(), (std::vector<std::string>{"city 地图地点 city", "hall 位于 palace",
                                                      "hall 地图地点 hall", "palace 位于 city",
                                                      "palace 地图地点 palace"}));
  // The id depends on the novel and the contained location, not on the parent, so the triple can
  // be looked up without knowing where the hall lies.
  const auto contained = triples_->get_by_id("n1", stable_containment_triple_id("n1", "hall"));
  ASSERT_TRUE(contained);
  // The location was sent with an empty description, so its name stands in.
  EXPECT_EQ(contained->description.value_or(""), "大殿");
  // The attribute names the contained location, while object_location_type describes the parent,
  // here the palace.
  EXPECT_EQ(contained->attributes["bible_location_id"], "hall");
  EXPECT_EQ(contained->attributes["object_location_type"], "building");

  // The hall becomes a root and the palace leaves the bible.
  update(Json::array(), Json::array({location("city", "京城"), location("hall", "大殿")}));
  // Becoming a root removes the hall's containment triple but keeps its map triple. The palace
  // loses both.
  EXPECT_EQ(triple_lines(), (std::vector<std::string>{"city 地图地点 city", "hall 地图地点 hall"}));
}

TEST_F(BibleServiceTest, ContainmentOwnedByAnotherSourceIsLeftAlone) {
  // The manual fact has the same subject and predicate as the triple the sync would write for the
  // palace, but another id and source type.
  domain::bible::TripleInit init;
  init.id = "manual-1";
  init.novel_id = "n1";
  init.subject_type = "location";
  init.subject_id = "palace";
  init.predicate = "位于";
  init.object_type = "location";
  init.object_id = "elsewhere";
  init.source_type = "manual";
  // The attribute links the fact to the palace as the sync's own triples do, so this link alone
  // must not count as ownership.
  init.attributes = Json{{"bible_location_id", "palace"}};
  triples_->save(domain::bible::Triple(init));
  service_->add_location("n1", "city", "京城", "", "城市");
  service_->add_location("n1", "palace", "皇宫", "", "宫殿", {}, std::string("city"));
  // The palace was added with city as its parent, yet no line says it lies in the city: the manual
  // fact stands and no second containment is put beside it. The map triple is still written.
  EXPECT_EQ(triple_lines(), (std::vector<std::string>{"city 地图地点 city", "palace 位于 elsewhere",
                                                      "palace 地图地点 palace"}));
}

TEST_F(BibleServiceTest, BrokenForestSavesNothing) {
  // One valid location is stored first, so the end of the test can tell a refused update from one
  // that replaced the list.
  service_->add_location("n1", "a", "甲", "", "城市");
  // Two ways to break the forest: x and y name each other as parent, and x names a parent that is
  // not in the list. The full text is compared because the message tells the user what to change.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array({location("x", "X", "y"), location("y", "Y", "x")}),
       "地点的上级关系构成了循环，请调整上级地点，使每个地点都能追溯到顶层"},
      {Json::array({location("x", "X", "ghost")}),
       "上级地点“ghost”不在地点列表中，请先添加该地点或改选上级"},
  };
  for (const auto& [locations, message] : cases) {
    try {
      update(Json::array(), locations);
      // This records a failure without throwing, so the loop still goes on to the next case.
      ADD_FAILURE() << "accepted " << locations.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Adding a single location passes the same parent check as the bulk update.
  EXPECT_THROW(service_->add_location("n1", "b", "乙", "", "城市", {}, std::string("ghost")),
               std::invalid_argument);
  const Json stored = *service_->get_bible_by_novel("n1");
  // Each refused list left out location a, so finding it here alone shows that nothing was saved,
  // neither the new entries nor the removal of a.
  ASSERT_EQ(stored["locations"].size(), 1u);
  EXPECT_EQ(stored["locations"][0]["id"], "a");
  // A blank parent is a root.
  service_->add_location("n1", "c", "丙", "", "城市", {}, std::string("  "));
  // The parent of two spaces is stored as null instead of being looked up as an id. Index 1 is the
  // new location, since a was stored before it.
  EXPECT_TRUE(service_->get_bible_by_novel("n1")->at("locations")[1]["parent_id"].is_null());
}

TEST_F(BibleServiceTest, BulkUpdateKeepsAbsentFieldsAndClearsEmptyOnes) {
  // Gives c1 a value in each optional field, so that the bulk update below has something to keep
  // or clear.
  service_->upsert_character("n1", Json{{"id", "c1"},
                                        {"name", "林川"},
                                        {"description", "少年"},
                                        {"gender", "男"},
                                        {"age", "十七"},
                                        {"reveal_chapter", 5},
                                        {"voice_profile", {{"style", "冷"}}}});
  // For c1 the update leaves out gender, reveal chapter and voice profile, and sends age as an
  // empty text. A missing field keeps the stored value; an empty one overwrites it.
  const Json saved = update(
      Json::array({Json{{"id", "c1"}, {"name", "林川"}, {"description", "少年"}, {"age", ""}},
                   Json{{"id", "c2"}, {"name", "苏晚"}, {"description", "药师"}}}));
  const Json& kept = saved["characters"][0];
  EXPECT_EQ(kept["gender"], "男");
  EXPECT_EQ(kept["age"], "");
  EXPECT_EQ(kept["reveal_chapter"], 5);
  EXPECT_EQ(kept["voice_profile"], (Json{{"style", "冷"}}));
  // c2 is new, so there is no stored value to keep and the defaults apply.
  EXPECT_EQ(saved["characters"][1]["mental_state"], "NORMAL");
  EXPECT_TRUE(saved["characters"][1]["reveal_chapter"].is_null());
  // Upsert without a reveal chapter clears it.
  const Json upserted =
      service_->upsert_character("n1", Json{{"id", "c1"}, {"name", "林川"}, {"description", "x"}});
  EXPECT_TRUE(upserted["characters"][0]["reveal_chapter"].is_null());
  // A reveal chapter of 0 is refused with an error; it is not read as having none.
  EXPECT_THROW(update(Json::array({Json{
                   {"id", "c3"}, {"name", "甲"}, {"description", ""}, {"reveal_chapter", 0}}})),
               std::invalid_argument);
}

TEST_F(BibleServiceTest, RenamePropagatesIntoTheStoryTree) {
  domain::StoryNode node("node-1", "n1", domain::NodeType::kChapter, 1, "林川出山", 0);
  // Replacement works on plain text without looking for word borders. The first three characters
  // contain the old name followed by one more character, and that part is replaced as well.
  node.outline = "林川川与林川相遇";
  nodes_->save(node);
  // The first update ties the id c1 to the old name. The second sends the same id with another
  // name, and that is what makes it a rename; c9 is a new id and causes none.
  update(Json::array({Json{{"id", "c1"}, {"name", "林川"}, {"description", ""}}}));
  update(Json::array({Json{{"id", "c1"}, {"name", "沈舟"}, {"description", ""}},
                      Json{{"id", "c9"}, {"name", "路人"}, {"description", ""}}}));
  const auto stored = nodes_->get_by_id("node-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "沈舟出山");
  EXPECT_EQ(stored->outline.value_or(""), "沈舟川与沈舟相遇");
}

// Every store that keeps a character's name as text follows a rename, for the
// renaming novel only; a swap of two names lands swapped.
TEST_F(BibleServiceTest, RenameReachesRelationsTriplesAndEntitiesOfTheNovelOnly) {
  // The second novel uses the same character name and even the same triple id t1, so a rename that
  // did not filter by novel would show up there.
  add_novel("n2");
  auto& connection = db_->get_connection();
  const char* kTriple =
      "INSERT INTO triples (id, novel_id, subject, predicate, object, entity_type) VALUES (?, ?, "
      "?, ?, ?, 'character')";
  connection.execute(kTriple, Json::array({"t1", "n1", "核心人物甲", "师徒", "核心人物乙"}));
  connection.execute(kTriple, Json::array({"t2", "n1", "核心人物乙", "敌对", "核心人物甲"}));
  connection.execute(kTriple, Json::array({"t1", "n2", "核心人物甲", "是", "主角"}));
  connection.execute(
      "INSERT INTO narrative_entities (id, novel_id, entity_type, canonical_name, aliases_json) "
      "VALUES (?, ?, ?, ?, ?)",
      Json::array({"e1", "n1", "character", "核心人物甲", R"(["核心人物甲", "阿甲"])"}));
  connection.execute(
      "INSERT INTO entity_base (id, novel_id, entity_type, name) VALUES (?, ?, ?, ?)",
      Json::array({"b1", "n1", "character", "核心人物甲"}));
  // The stored list mixes three shapes: a bare name, an object with a relation and an object
  // naming someone else. The first two must follow the rename and the third must stay untouched.
  connection.execute(
      "INSERT INTO bible_characters (id, novel_id, name, relationships) VALUES (?, ?, ?, ?)",
      Json::array(
          {"old-2", "n1", "核心人物乙",
           R"(["核心人物甲", {"target": "核心人物甲", "relation": "师父"}, {"target": "路人"}])"}));
  connection.commit();

  const Json before =
      Json::array({Json{{"id", "c1"}, {"name", "核心人物甲"}, {"description", ""}},
                   Json{{"id", "c2"},
                        {"name", "核心人物乙"},
                        {"description", ""},
                        {"relationships",
                         Json::array({Json{{"target", "核心人物甲"}, {"relation", "师父"}}})}}});
  // Stores both characters under their ids first; without this the next update would add new
  // characters and rename nobody.
  update(before);
  // Only the name of c1 changes in this copy. The relationship sent for c2 still names the old
  // target, so the service has to rewrite the incoming data too, not just what is stored.
  Json renamed = before;
  renamed[0]["name"] = "林舟";
  const Json saved = update(renamed);

  EXPECT_EQ(saved["characters"][1]["relationships"][0]["target"], "林舟");
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_character_relationships WHERE novel_id = 'n1' AND "
                  "target_name = '林舟'"),
            1);
  // The name is the subject of t1 and the object of t2, so both columns have to be rewritten to
  // reach 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE novel_id = 'n1' AND (subject = '林舟' OR "
                  "object = '林舟')"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE novel_id = 'n1' AND (subject = '核心人物甲' "
                  "OR object = '核心人物甲')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE novel_id = 'n2' AND subject = '核心人物甲'"),
            1);
  // The canonical name is also replaced within the alias list, while the other alias stays. json()
  // normalises the spacing of the expected text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM narrative_entities WHERE canonical_name = '林舟' "
                  "AND aliases_json = json('[\"林舟\",\"阿甲\"]')"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_base WHERE name = '林舟'"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM bible_characters WHERE relationships = "
            "json('[\"林舟\",{\"target\":\"林舟\",\"relation\":\"师父\"},{\"target\":\"路人\"}]')"),
      1);
  // The first update introduced the names and announced nothing; the second announced n1 once,
  // although several tables changed.
  EXPECT_EQ(renamed_novels_, std::vector<std::string>{"n1"});

  // c1 takes the name of c2 and c2 that of c1. Renaming one after the other would first give both
  // the same name and then move both together, so the two replacements have to count as one step.
  // Triple t1 must end with subject and object exchanged.
  Json swapped = renamed;
  swapped[0]["name"] = "核心人物乙";
  swapped[1]["name"] = "林舟";
  update(swapped);
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE novel_id = 'n1' AND id = 't1' AND subject = "
                  "'核心人物乙' "
                  "AND object = '林舟'"),
            1);
}

// A place renamed in the wizard (same id, new name) is renamed in the
// knowledge facts that name it as text, and its map triples carry the new name.
TEST_F(BibleServiceTest, ALocationRenameReachesTheKnowledgeStore) {
  auto& connection = db_->get_connection();
  // This fact names the place by its text, not by its id, so it can only follow a rename through
  // text replacement.
  connection.execute(
      "INSERT INTO triples (id, novel_id, subject, predicate, object, entity_type) VALUES (?, ?, "
      "?, ?, ?, 'character')",
      Json::array({"t-fact", "n1", "林舟", "到达", "青石渡"}));
  connection.commit();
  update(Json::array(),
         Json::array({Json{{"id", "loc-1"}, {"name", "青石渡"}, {"location_type", "城镇"}}}));
  // The id stays and the name differs, which is how a rename is told from a removal followed by a
  // new place.
  update(Json::array(),
         Json::array({Json{{"id", "loc-1"}, {"name", "白石渡"}, {"location_type", "城镇"}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE novel_id = 'n1' AND id = 't-fact' AND object "
                  "= '白石渡'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE novel_id = 'n1' AND (subject = '青石渡' OR "
                  "object = '青石渡')"),
            0);
  // A location rename reaches the same listener as a character rename, again once for the novel.
  EXPECT_EQ(renamed_novels_, std::vector<std::string>{"n1"});
}

TEST_F(BibleServiceTest, CreateKeepsAnExistingBibleAndStoresNothingForOthers) {
  service_->add_style_note("n1", "s1", "文风公约", "  冷峻  ");
  service_->add_style_note("n1", "s2", "视角", "第三人称");
  const Json again = service_->create_bible("other-id", "n1");
  // The bible made by the fixture is returned and the id passed in is ignored.
  EXPECT_EQ(again["id"], "n1-bible");
  // The style text joins the contents of the notes with a blank line between them. The padding of
  // the first note is trimmed and the note names do not appear.
  EXPECT_EQ(again["style"], "冷峻\n\n第三人称");

  // Fault: a book that did not exist was stored as a placeholder first.
  EXPECT_THROW(service_->create_bible("b-ghost", "ghost"), domain::NovelNotFoundError);
  // The refusal has to come before any write: neither the novel nor the bible may be left behind.
  EXPECT_FALSE(novels_->get_by_id(domain::NovelId("ghost")));
  EXPECT_FALSE(bibles_->get_by_id("b-ghost"));
  // Fault: another book's bible id moved that bible to this book.
  add_novel("n2");
  EXPECT_THROW(service_->create_bible("n1-bible", "n2"), domain::IdTakenError);
  // The bible still belongs to n1 after the refused call, and n2 has gained none.
  EXPECT_EQ(bibles_->get_by_id("n1-bible")->novel_id().value(), "n1");
  EXPECT_FALSE(service_->get_bible_by_novel("n2"));
  EXPECT_EQ(service_->get_bible_by_novel("n1").value()["style"], "冷峻\n\n第三人称");
  try {
    service_->ensure_bible_for_novel("nobody");
    ADD_FAILURE();
  } catch (const domain::EntityNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "小说“nobody”不存在，可能已被删除，请刷新后重试");
  }
}

TEST_F(BibleServiceTest, VoiceAnchorSectionListsOnlyAnchoredCharacters) {
  // The normal state in lower case counts as no anchor, although the default is stored in
  // capitals, so this character must not appear in the section.
  service_->add_character(
      "n1", Json{{"id", "c1"}, {"name", "甲"}, {"description", ""}, {"mental_state", "normal"}});
  service_->add_character("n1", Json{{"id", "c2"}, {"name", "乙"}, {"description", ""}});
  // The last anchor is empty and leaves no label in the line; only the two filled ones are listed.
  service_->update_character_voice_anchors("n1", "c2", "焦虑", "罢了", "");
  EXPECT_EQ(service_->build_character_voice_anchor_section("n1"),
            "- 乙 心理状态：焦虑 口头禅：罢了");
  EXPECT_THROW(service_->update_character_voice_anchors("n1", "c9", "", "", ""),
               domain::EntityNotFoundError);
}

// Four threads add five characters each to the same bible. An add that worked from an outdated
// copy would drop another thread's entry, so anything below 20 means a lost edit.
TEST_F(BibleServiceTest, ConcurrentEditsOfOneNovelLoseNothing) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([this, i] {
      persistence::SqliteWritesBypass bypass;
      persistence::SqliteBibleRepository bibles(*db_);
      // Each thread has its own repository and service, so the protection cannot rest on a lock
      // held inside one service object. Only the bible repository is passed, which is enough for
      // adding characters.
      BibleService service({bibles});
      for (int j = 0; j < 5; ++j) {
        // Thread and step number make each id unique, so no add can replace another and the total
        // stays exact.
        const std::string id = "c" + std::to_string(i) + "-" + std::to_string(j);
        service.add_character("n1", Json{{"id", id}, {"name", id}, {"description", ""}});
      }
    });
  }
  // The threads use the fixture's database, so they must have finished before the count and before
  // the fixture is torn down.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(service_->get_bible_by_novel("n1")->at("characters").size(), 20u);
}

}  // namespace
}  // namespace vellumor::application

namespace vellumor::application {
namespace {

TEST_F(BibleServiceTest, SnapshotStateReadsTheBibleTables) {
  // The nested fields have to come back as JSON values, not as the text of a table column.
  service_->add_character("n1", Json{{"id", "c1"},
                                     {"name", "林川"},
                                     {"description", ""},
                                     {"voice_profile", {{"speech_tempo", "slow"}}},
                                     {"moral_taboos", {"不杀降者"}}});
  service_->add_timeline_note("n1", "t2", "后事", "", "");
  service_->add_timeline_note("n1", "t1", "前事", "", "");
  const Json state = collect_bible_snapshot_state(*db_, "n1");
  EXPECT_EQ(state["exists"], true);
  EXPECT_EQ(state["bible_id"], "n1-bible");
  EXPECT_EQ(state["characters"][0]["voice_profile"], (Json{{"speech_tempo", "slow"}}));
  EXPECT_EQ(state["characters"][0]["moral_taboos"], (Json{"不杀降者"}));
  EXPECT_EQ(state["timeline_notes"][0]["id"], "t2");  // stored order, not id order
  EXPECT_EQ(state["summary"], (Json{{"characters", 1},
                                    {"world_settings", 0},
                                    {"locations", 0},
                                    {"timeline_notes", 2},
                                    {"style_notes", 0}}));
  // A novel without a bible gives a short result of three keys, and its source still says that the
  // tables were read. That sets it apart from the failure below.
  const Json none = collect_bible_snapshot_state(*db_, "nobody");
  EXPECT_EQ(none.size(), 3u);
  EXPECT_EQ(none["source"], "bible_tables");
  // With the table gone the read cannot succeed; the collector reports this in source instead of
  // throwing. This comes last because the other reads need the table.
  db_->get_connection().execute("DROP TABLE bibles", nlohmann::json::array());
  EXPECT_EQ(collect_bible_snapshot_state(*db_, "n1")["source"], "database_unavailable");
}

}  // namespace
}  // namespace vellumor::application
