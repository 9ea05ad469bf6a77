/*
 * Runs the storyline and confluence point repositories against a SQLite database, and the
 * storyline mapper without one. The repository tests save domain objects, read them back through
 * the same repository and count rows with plain SQL; one inserts rows by hand to show which odd
 * values a read accepts. Another opens a second database file whose storylines table was made with
 * fewer columns, so the opening must complete the table before a save can work. The mapper test
 * damages a serialized storyline and pins the exact text of the error.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/storyline_mapper.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

class StorylineRepositoryTest : public DatabaseTest {
 protected:
  // The base set-up comes first, since the novel is added to the database it prepares. Saves and
  // raw inserts on db_ below use "n1" as their novel.
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  // Commits at once, so that the raw change is not left in an open transaction when the repository
  // goes on with the same database.
  void exec(const std::string& sql) {
    db_->get_connection().execute(sql);
    db_->get_connection().commit();
  }
};

TEST_F(StorylineRepositoryTest, SaveRewritesTheMilestoneSet) {
  SqliteStorylineRepository repository(*db_);
  Storyline storyline("s1", NovelId("n1"), StorylineType::kRomance, StorylineStatus::kActive, 2,
                      40);
  storyline.add_milestone(StorylineMilestone(0, "初遇", "雨中相逢", 2, 3, {"下雨"}, {"伞"}));
  storyline.add_milestone(StorylineMilestone(1, "误会", "", 5, 9));
  storyline.name = "情缘";
  storyline.role = StorylineRole::kDark;
  storyline.parent_id = "s0";
  // This call, not a plain assignment, sets the two values checked after the read: last active
  // chapter 3 and the progress summary.
  storyline.update_progress(3, "两人初识");
  repository.save(storyline);

  // The first save stored orders 0 and 1, the second has order 4 alone. A save that only inserted
  // or updated would leave three rows; one row shows that the old set is removed. A milestone's
  // row id is made from the storyline id and its order, here s1-m-4, not from its place in the
  // list.
  storyline.milestones = {StorylineMilestone(4, "重逢", "", 20, 22)};
  // An index of 1 lies past the end of a list with one milestone. It is stored and read back as
  // given, without being fitted to the list.
  storyline.current_milestone_index = 1;
  repository.save(storyline);
  EXPECT_EQ(count("SELECT COUNT(*) FROM storyline_milestones"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM storyline_milestones WHERE id = 's1-m-4'"), 1);

  const Storyline read = repository.get_by_id("s1").value();
  EXPECT_EQ(read.milestones, storyline.milestones);
  EXPECT_EQ(read.current_milestone_index, 1);
  EXPECT_EQ(read.name, "情缘");
  EXPECT_EQ(read.role, StorylineRole::kDark);
  EXPECT_EQ(read.parent_id, "s0");
  EXPECT_EQ(read.last_active_chapter, 3);
  EXPECT_EQ(read.progress_summary, "两人初识");
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1")).size(), 1u);

  // Deleting the storyline must take its milestone rows along; the count would otherwise stay at
  // 1.
  repository.delete_("s1");
  EXPECT_FALSE(repository.get_by_id("s1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM storyline_milestones"), 0);
}

TEST_F(StorylineRepositoryTest, OddStoredValuesReadTolerantly) {
  // Two role texts that must still be understood: main_plot reads as kMain and side as kSub. A
  // weight of 0 reads as 1.0, while 2.5 is kept.
  exec(
      "INSERT INTO storylines (id, novel_id, storyline_type, status, role, chapter_weight) "
      "VALUES ('a', 'n1', 'growth', 'active', 'main_plot', 0), ('b', 'n1', 'growth', 'active', "
      "'side', 2.5)");
  // A NULL title reads as an empty one. A list column gives an empty list both when its text is no
  // JSON and when it is valid JSON but an object instead of an array.
  exec(
      "INSERT INTO storyline_milestones (id, storyline_id, milestone_order, title, "
      "target_chapter_start, "
      "target_chapter_end, prerequisite_list, milestone_triggers) "
      "VALUES ('a-m-0', 'a', 0, NULL, 1, 2, 'not json', '{\"a\": 1}')");
  SqliteStorylineRepository repository(*db_);
  const auto storylines = repository.get_by_novel_id(NovelId("n1"));
  ASSERT_EQ(storylines.size(), 2u);
  EXPECT_EQ(storylines[0].role, StorylineRole::kMain);
  EXPECT_EQ(storylines[0].chapter_weight, 1.0);
  EXPECT_EQ(storylines[0].milestones.at(0).title(), "");
  EXPECT_TRUE(storylines[0].milestones.at(0).prerequisites().empty());
  EXPECT_TRUE(storylines[0].milestones.at(0).triggers().empty());
  EXPECT_EQ(storylines[1].role, StorylineRole::kSub);
  EXPECT_EQ(storylines[1].chapter_weight, 2.5);

  // The storyline type gets no such tolerance. One unknown type makes the read of the whole novel
  // throw, although row 'a' could still be read.
  exec("UPDATE storylines SET storyline_type = 'epic' WHERE id = 'b'");
  EXPECT_THROW(repository.get_by_novel_id(NovelId("n1")), std::invalid_argument);
}

TEST_F(StorylineRepositoryTest, AnOlderTableGetsTheLaterColumnsWhenTheFileIsOpened) {
  TempDir dir;
  const std::string path = (dir / "old.db").string();
  {
    // The connection is a local of this block, so it is gone before DatabaseConnection opens the
    // same file.
    auto connection = SqliteConnection::open(path, 1000);
    // The table has neither role nor chapter_weight. Since it already exists, a schema script that
    // only creates absent tables would leave it like this, and the save below would fail on the
    // columns.
    connection->execute(
        "CREATE TABLE storylines (id TEXT PRIMARY KEY, novel_id TEXT NOT NULL, storyline_type TEXT "
        "NOT NULL, "
        "status TEXT NOT NULL, estimated_chapter_start INTEGER, estimated_chapter_end INTEGER, "
        "current_milestone_index INTEGER DEFAULT 0, extensions TEXT DEFAULT '{}', created_at TEXT, "
        "updated_at TEXT)");
    connection->commit();
  }
  DatabaseConnection db(path, source_asset_dir());
  db.get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 't')");
  db.get_connection().commit();
  SqliteStorylineRepository repository(db);
  Storyline storyline("s1", NovelId("n1"), StorylineType::kGrowth, StorylineStatus::kActive, 1, 9);
  // 0.5 differs from the 1.0 that a stored weight of 0 reads as, so a fallback value cannot pass
  // for the saved one.
  storyline.chapter_weight = 0.5;
  repository.save(storyline);
  EXPECT_EQ(repository.get_by_id("s1")->chapter_weight, 0.5);
}

TEST_F(StorylineRepositoryTest, ConfluencePointsKeepTheirFirstNovel) {
  SqliteConfluencePointRepository repository(*db_);
  repository.save(ConfluencePoint("c1", "n1", "dark", "main", 30, "reveal", "身份揭晓",
                                  "袖口的刺青", {"不得提及刺青来历"}));
  repository.save(ConfluencePoint("c0", "n1", "side", "main", 12, "absorb", ""));
  // Same id, but another novel, a later chapter and no guards. The save moves the chapter from 30
  // to 31, sets resolved and empties the guards, yet the point is still listed under n1: the novel
  // of the first save stays.
  ConfluencePoint moved("c1", "n2", "dark", "main", 31, "reveal", "身份揭晓");
  moved.resolved = true;
  repository.save(moved);
  const auto points = repository.get_by_novel_id("n1");
  ASSERT_EQ(points.size(), 2u);
  // c0 was saved after c1 but is listed first, so the result does not follow the order of saving.
  EXPECT_EQ(points[0].id(), "c0");
  EXPECT_EQ(points[1].target_chapter, 31);
  EXPECT_TRUE(points[1].resolved);
  EXPECT_TRUE(points[1].behavior_guards.empty());
  EXPECT_EQ(repository.get_by_source_storyline("dark").size(), 1u);
  EXPECT_TRUE(repository.get_by_source_storyline("none").empty());
  repository.delete_("c1");
  EXPECT_FALSE(repository.get_by_id("c1"));
}

TEST(StorylineMapperTest, RoundTripsAndNamesMissingKeys) {
  Storyline storyline("s1", NovelId("n1"), StorylineType::kFamily, StorylineStatus::kCompleted, 1,
                      5);
  storyline.add_milestone(StorylineMilestone(0, "t", "d", 1, 2, {"p"}, {}));
  const Storyline back = StorylineMapper::from_dict(StorylineMapper::to_dict(storyline));
  EXPECT_EQ(back.milestones, storyline.milestones);
  EXPECT_EQ(back.status, StorylineStatus::kCompleted);
  // Both keys are removed in one go because the error must name them together. It lists status
  // before milestones, the reverse of the order in which they are erased here.
  ordered_json partial = StorylineMapper::to_dict(storyline);
  partial.erase("milestones");
  partial.erase("status");
  try {
    StorylineMapper::from_dict(partial);
    // Reached only if nothing was thrown. Without it a from_dict that accepts the damaged data
    // would pass unnoticed.
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "故事线的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，"
                 "并反馈这个问题（缺少字段：status, milestones）");
  }
  ordered_json bad = StorylineMapper::to_dict(storyline);
  // Here the key is present but its value is out of range, as chapters count from 1. The reason
  // given for the value ends up in the brackets of the same general message that lists missing
  // keys above.
  bad["milestones"][0]["target_chapter_start"] = 0;
  try {
    StorylineMapper::from_dict(bad);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "故事线的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，"
                 "并反馈这个问题（里程碑的章节号须从第 1 章起，请填写不小于 1 的章节号）");
  }
}

}  // namespace
