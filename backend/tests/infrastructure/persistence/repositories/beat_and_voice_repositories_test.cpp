/*
 * Tests three stores on the fixture's database: beat sheets, one JSON document per chapter; voice
 * fingerprints, one per novel and point of view; and a vault of voice samples that grows with each
 * append. The tests write through the repository and read back through it, and go to the
 * connection directly where they need a row the store would not write or want to see the stored
 * text.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

class BeatAndVoiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  // Held from the fixture's construction to its destruction, so it covers SetUp() as well as the
  // test.
  SqliteWritesBypass bypass_;
};

// The key is the chapter, not the sheet id: saving b2 for c1 removes b1.
TEST_F(BeatAndVoiceTest, BeatSheetsAreAsciiDocumentsReplacedPerChapter) {
  SqliteBeatSheetRepository repository(*db_);
  repository.save(
      BeatSheet("b1", "c1", {Scene("旧", "目标", "林远", std::nullopt, std::nullopt, 500, 0)}));
  const BeatSheet second("b2", "c1",
                         {Scene("夜探", "找到密信", "林远", "藏书阁", "紧张", 900, 0, std::nullopt),
                          Scene("对峙", "逼问", "苏晚", std::nullopt, "冷", 700, 1, "翻窗而入")});
  repository.save(second);
  EXPECT_EQ(count("SELECT COUNT(*) FROM beat_sheets"), 1);
  const std::string stored = db_->fetch_one("SELECT data FROM beat_sheets")->at("data");
  // The scenes hold Chinese text, so pure ASCII in the column means it was stored as JSON escapes.
  // The read below must turn them back into equal scenes.
  EXPECT_TRUE(std::all_of(stored.begin(), stored.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const auto read = repository.get_by_chapter_id("c1").value();
  EXPECT_EQ(read.id(), "b2");
  EXPECT_EQ(read.scenes, second.scenes);
  EXPECT_TRUE(repository.exists("c1"));

  // A document without the optional scene keys must still load, with those fields empty instead of
  // an error.
  db_->get_connection().execute(
      "UPDATE beat_sheets SET data = '{\"id\": \"b3\", \"chapter_id\": \"c1\", \"scenes\": "
      "[{\"title\": \"t\", "
      "\"goal\": \"g\", \"pov_character\": \"p\", \"estimated_words\": 5, \"order_index\": 0}]}'");
  db_->get_connection().commit();
  EXPECT_FALSE(repository.get_by_chapter_id("c1")->scenes[0].transition_from_prev);
  repository.delete_by_chapter_id("c1");
  EXPECT_FALSE(repository.exists("c1"));
}

// No point of view is a slot of its own beside c1, and an update keeps the id of its slot. SQLite
// treats NULLs as distinct in a plain unique index, so the direct insert with a NULL point of view
// at the end shows that the key covers that slot too.
TEST_F(BeatAndVoiceTest, OneFingerprintPerNovelAndPointOfView) {
  SqliteVoiceFingerprintRepository repository(*db_);
  const json data = {
      {"metrics",
       {{"adjective_density", 0.1}, {"avg_sentence_length", 18.5}, {"sentence_count", 40}}},
      {"sample_count", 3}};
  const std::string overall = repository.upsert("n1", data, std::nullopt);
  const std::string pov = repository.upsert("n1", data, "c1");
  json changed = data;
  changed["sample_count"] = 4;
  EXPECT_EQ(repository.upsert("n1", changed, std::nullopt), overall);
  EXPECT_NE(pov, overall);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_fingerprint"), 2);
  EXPECT_EQ(repository.get_by_novel("n1", std::nullopt)->at("sample_count"), 4);
  EXPECT_EQ(repository.get_by_novel("n1", "c1")->at("fingerprint_id"), pov);
  // A point of view without a fingerprint reads as empty and does not fall back to the novel's
  // overall one.
  EXPECT_FALSE(repository.get_by_novel("n1", "c2"));
  EXPECT_THROW(repository.upsert("n1", {{"sample_count", 1}}, std::nullopt), std::invalid_argument);

  // The unique key holds even against a row inserted behind the store's back.
  EXPECT_ANY_THROW(
      db_->get_connection().execute("INSERT INTO voice_fingerprint (fingerprint_id, novel_id, "
                                    "pov_character_id) VALUES ('x', 'n1', NULL)"));
  // Ends the transaction the refused insert may have left open on the connection.
  db_->get_connection().rollback();
}

TEST_F(BeatAndVoiceTest, VaultListsNewestFirst) {
  SqliteVoiceVaultRepository repository(*db_);
  for (int i = 0; i < 5; ++i) {
    repository.append_sample("n1", i + 1, std::nullopt, "原文", "改写" + std::to_string(i), "{}");
    // Spaces the creation stamps, which the order of the list depends on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto two = repository.list_samples("n1", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["author_refined"], "改写4");
  // No limit lists all the samples, where the limit of 2 above kept the newest two.
  EXPECT_EQ(repository.list_samples("n1", std::nullopt).size(), 5u);
  EXPECT_EQ(repository.get_sample_count("n1"), 5);
  // This read runs the other way, oldest first, and gives the refined text under content. Asking
  // for c1 still returns samples that were appended without naming it.
  EXPECT_EQ(repository.get_by_novel("n1", "c1").front()["content"], "改写0");
}

}  // namespace
