/*
 * Seeds novels and chapters in a temporary database and checks what the listing query returns for
 * one autopilot status: order, grouping, and how stored values are read. The fixture helpers write
 * through the test's own connection and commit at once. The query then reads the same file, either
 * through a separate connection pool or through the fixture's database object, so both ways of
 * calling it are covered.
 */
#include <gtest/gtest.h>

#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/persistence/database/novel_listing_query.h"
#include "infrastructure/persistence/persistence_fixture.h"

using namespace vellumor::persistence;
using nlohmann::json;
using vellumor::domain::AutopilotStatus;
using vellumor::domain::NovelStage;

namespace {

class NovelListingTest : public DatabaseTest {
 protected:
  // The commit matters: the pool opens its own connections to the file, and they see only
  // committed rows.
  void novel(const std::string& id, const std::string& status, const std::string& updated_at) {
    db_->get_connection().execute(
        "INSERT INTO novels (id, title, autopilot_status, updated_at) VALUES (?, ?, ?, ?)",
        json::array({id, "书" + id, status, updated_at}));
    db_->get_connection().commit();
  }
  // Id and score follow from the number: chapter 2 of novel A becomes "A-2" with tension 20.0. The
  // text is deliberately not empty, so an empty content in the result shows that the query left it
  // out.
  void chapter(const std::string& novel_id, int number) {
    db_->get_connection().execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status, tension_score) "
        "VALUES (?, ?, ?, ?, 'long text', 'completed', ?)",
        json::array({novel_id + "-" + std::to_string(number), novel_id, number,
                     "第" + std::to_string(number) + "章", 10.0 * number}));
    db_->get_connection().commit();
  }
  void set(const std::string& sql) {
    db_->get_connection().execute(sql);
    db_->get_connection().commit();
  }
};

}  // namespace

TEST_F(NovelListingTest, GroupsChaptersUnderTheirNovelsNewestFirst) {
  novel("A", "running", "2026-02-02");
  novel("B", "running", "2026-01-01");
  novel("C", "stopped", "2026-03-03");
  // Inserted out of order, so the ascending numbers expected below can't come from insertion
  // order.
  for (int number : {3, 1, 2}) chapter("A", number);
  SQLiteConnectionPool pool(db_path(), 2);
  const auto novels = find_novels_with_chapters_optimized(pool, "running");
  ASSERT_EQ(novels.size(), 2u);
  EXPECT_EQ(novels[0].novel_id.value(), "A");
  EXPECT_EQ(novels[1].novel_id.value(), "B");
  ASSERT_EQ(novels[0].chapters.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(novels[0].chapters[i].number, i + 1);
    EXPECT_EQ(novels[0].chapters[i].content(), "");  // the listing carries no text
  }
  EXPECT_EQ(novels[0].chapters[1].tension_score, 20.0);
  // A novel without chapters is still listed, with an empty list.
  EXPECT_TRUE(novels[1].chapters.empty());
  EXPECT_TRUE(find_novels_with_chapters_optimized(*db_, "error").empty());
}

// Routes write ISO stamps, queued writes SQLite's form; the later write wins
// whichever form it has.
TEST_F(NovelListingTest, NewestFirstAcrossBothStampForms) {
  // Compared as plain text, "T" sorts after a space, so the 09:00 ISO stamp would beat the 10:00
  // one. Expecting "sql" first proves the times themselves are compared.
  novel("iso", "running", "2026-02-02T09:00:00.123456");
  novel("sql", "running", "2026-02-02 10:00:00");
  novel("old", "running", "2026-02-01T23:00:00");
  SQLiteConnectionPool pool(db_path(), 2);
  std::vector<std::string> order;
  for (const auto& listed : find_novels_with_chapters_optimized(pool, "running"))
    order.push_back(listed.novel_id.value());
  EXPECT_EQ(order, (std::vector<std::string>{"sql", "iso", "old"}));
}

TEST_F(NovelListingTest, ReadsStoredValuesTolerantly) {
  novel("A", "running", "2026-02-02");
  set("UPDATE novels SET current_stage = 'no-such-stage', last_audit_narrative_ok = NULL, "
      "last_audit_drift_alert = NULL, auto_approve_mode = 1, last_audit_issues = '[\"x\"]'");
  const auto novels = find_novels_with_chapters_optimized(*db_, "running");
  ASSERT_EQ(novels.size(), 1u);
  // An unknown stage name reads as planning instead of failing the listing.
  EXPECT_EQ(novels[0].current_stage, NovelStage::kPlanning);
  EXPECT_EQ(novels[0].autopilot_status, AutopilotStatus::kRunning);
  // The two NULL flags have different defaults: narrative_ok reads as true, drift_alert as false.
  EXPECT_TRUE(novels[0].last_audit_narrative_ok);
  EXPECT_FALSE(novels[0].last_audit_drift_alert);
  EXPECT_TRUE(novels[0].auto_approve_mode);
  EXPECT_EQ(novels[0].last_audit_issues, nlohmann::ordered_json::parse("[\"x\"]"));

  set("UPDATE novels SET last_audit_quality_scores = 'not json'");
  // The tolerance ends at malformed JSON, which makes the whole call throw.
  EXPECT_ANY_THROW(find_novels_with_chapters_optimized(*db_, "running"));
}
