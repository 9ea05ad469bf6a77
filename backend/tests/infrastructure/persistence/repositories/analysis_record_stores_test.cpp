/*
 * Tests two stores on the fixture's database: one adds a row for each reader simulation run, the
 * other keeps one row per custom skill id and overwrites it. Both tests save the same key twice, a
 * few milliseconds apart, and then check what the second save replaced and what it left.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_analysis_record_stores.h"

using namespace vellumor::persistence;
using nlohmann::json;

namespace {

class AnalysisRecordStoresTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  // Built with the fixture, before SetUp() runs, and held until the fixture is destroyed, so it
  // spans add_novel() and the whole test body.
  SqliteWritesBypass bypass_;
};

TEST_F(AnalysisRecordStoresTest, ReaderSimulationsKeepEveryRunAndListTheLatest) {
  ReaderSimulationRepository repository(*db_, source_asset_dir());
  repository.ensure_table();  // already there: runs again harmlessly
  // The asset directory does not exist, which must not matter while the table is in place.
  ReaderSimulationRepository(*db_, dir_ / "nowhere").ensure_table();
  const std::string first = repository.save("n1", 2, 70.0, "强", "紧凑", json::object(), "[]");
  // Keeps the creation stamps of the two runs of chapter 2 apart, as the latest run is told by
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  repository.save("n1", 2, 75.0, "强", "紧凑", {{"churn_risk", 60.0}}, "[]");
  repository.save("n1", 1, 60.0, "弱", "拖沓", {{"churn_risk", 80.0}}, "[]");
  const auto defaults =
      db_->fetch_one("SELECT * FROM reader_simulations WHERE id = ?", json::array({first})).value();
  // The first run was saved with an empty object, so the averages hold their defaults.
  EXPECT_EQ(defaults["avg_suspense_retention"], 50.0);
  EXPECT_EQ(defaults["avg_churn_risk"], 30.0);
  EXPECT_EQ(repository.get_latest("n1", 2)->at("overall_readability"), 75.0);
  // Three runs were saved, but each chapter is listed once, in chapter order: 60 for chapter 1 and
  // 75 for chapter 2.
  const auto latest = repository.list_by_novel("n1");
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[1]["overall_readability"], 75.0);
  // Highest risk first: 80 for chapter 1, then 60 from the latest run of chapter 2, whose first
  // run had the default 30.
  const auto churn = repository.get_high_churn_chapters("n1");
  ASSERT_EQ(churn.size(), 2u);
  EXPECT_EQ(churn[0]["avg_churn_risk"], 80.0);
}

TEST_F(AnalysisRecordStoresTest, CustomSkillsKeepNovelAndCreationTime) {
  SqliteCustomSkillRepository repository(*db_);
  repository.save({{"id", "k1"},
                   {"novel_id", "n1"},
                   {"skill_key", "wuxia"},
                   {"skill_name", "武侠"},
                   {"compatible_genres", {"武侠", "仙侠"}}});
  const auto first = repository.get_by_id("k1").value();
  // Without the pause a rewritten creation time could equal the first one and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  repository.save(
      {{"id", "k1"}, {"novel_id", "n2"}, {"skill_key", "wuxia2"}, {"skill_name", "新武侠"}});
  const auto second = repository.get_by_id("k1").value();
  EXPECT_EQ(second["novel_id"], "n1");
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_EQ(second["skill_name"], "新武侠");
  EXPECT_EQ(first["compatible_genres"], json::array({"武侠", "仙侠"}));
  // A save replaces the other fields instead of merging them: genres left out of the second save
  // become an empty list.
  EXPECT_EQ(second["compatible_genres"], json::array());
  EXPECT_EQ(repository.list_by_novel("n1").size(), 1u);
  EXPECT_THROW(repository.save({{"id", "k2"}, {"novel_id", "n1"}}), std::invalid_argument);
  EXPECT_TRUE(repository.delete_("k1"));
  // The result does not tell whether a row was there, so deleting twice gives true twice.
  EXPECT_TRUE(repository.delete_("k1"));
  EXPECT_FALSE(repository.get_by_id("k1"));
}

}  // namespace
