/*
 * Covers the storage of plot arcs and their points, and the mapping of an arc to and from JSON.
 * Saves go through the repository, and raw queries then check what the domain object does not
 * show: point ids, sort order and leftover rows. Point ids are built from the arc id and chapter
 * number, so the tests concentrate on what can make them collide: shared chapters, another arc's
 * rows, and renumbering after a chapter is deleted.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/plot_arc_mapper.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

class PlotArcRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  // Type and tension are fixed because the repository tests vary only chapter and text.
  static PlotPoint point(int chapter, const char* text) {
    return PlotPoint(chapter, PlotPointType::kRisingAction, text, TensionLevel::kHigh);
  }
};

TEST_F(PlotArcRepositoryTest, PointsAreStoredInChapterOrderAndReplacedBySave) {
  SqlitePlotArcRepository repository(*db_);
  // The points are passed as 12, 5, 9 so that the stored order can only come from sorting by
  // chapter.
  repository.save(PlotArc("a1", NovelId("n1"),
                          {point(12, "决战"), point(5, "入门"), point(9, "背叛")}, "", "主线"));
  const auto rows =
      db_->fetch_all("SELECT id, sort_order, chapter_number FROM plot_points ORDER BY sort_order");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], "a1-p-5");
  // An id is the arc id, "-p-" and the chapter; sort_order counts from 0, so chapter 12 is last
  // with 2.
  EXPECT_EQ(rows[2]["id"], "a1-p-12");
  EXPECT_EQ(rows[2]["sort_order"], 2);

  // Two points in one chapter get distinct ids instead of a key failure.
  repository.save(
      PlotArc("a1", NovelId("n1"), {point(12, "决战"), point(12, "余波"), point(3, "序")}));
  const auto arc = repository.get_by_novel_id(NovelId("n1")).value();
  ASSERT_EQ(arc.key_points.size(), 3u);
  EXPECT_EQ(arc.key_points[0].chapter_number(), 3);
  // Points of the same chapter keep the order they were given in: 决战, then 余波.
  EXPECT_EQ(arc.key_points[2].description(), "余波");
  EXPECT_EQ(arc.slug, "default");
  // The second save gave no display name, so the earlier 主线 is overwritten, not kept.
  EXPECT_EQ(arc.display_name, "");
  // The second point of chapter 12 takes the suffix -2; the total of 3 shows that the points of
  // chapters 5 and 9 are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM plot_points WHERE id = 'a1-p-12-2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plot_points"), 3);

  repository.delete_(NovelId("n1"));
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n1")));
  // Deleting when nothing is stored is a quiet no-op.
  EXPECT_NO_THROW(repository.delete_(NovelId("n1")));
}

TEST_F(PlotArcRepositoryTest, AFailedSaveLeavesTheStoredArcAsItWas) {
  SqlitePlotArcRepository repository(*db_);
  repository.save(PlotArc("a1", NovelId("n1"), {point(5, "入门")}));
  // An arc of another novel holds the id a2-p-7: the insert of the point fails.
  db_->get_connection().execute(
      "INSERT INTO plot_arcs (id, novel_id, slug) VALUES ('other', 'n1', 'side')");
  // Takes the id that arc a2 would derive for a point in chapter 7, under an arc with a different
  // slug.
  db_->get_connection().execute(
      "INSERT INTO plot_points (id, plot_arc_id, chapter_number) VALUES ('a2-p-7', 'other', 7)");
  db_->get_connection().commit();
  // Saving a2 would replace a1 as the novel's default arc, but its point collides with the row
  // above. The replacement must be undone as a whole, so a1 is still there with its single point.
  EXPECT_ANY_THROW(repository.save(PlotArc("a2", NovelId("n1"), {point(7, "新")})));
  const auto arc = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(arc.id(), "a1");
  EXPECT_EQ(arc.key_points.size(), 1u);
}

TEST_F(PlotArcRepositoryTest, OnlyTheDefaultSlugIsRead) {
  SqlitePlotArcRepository repository(*db_);
  // The save itself succeeds; it is the lookup by novel that passes over an arc whose slug is not
  // the default.
  repository.save(PlotArc("side", NovelId("n1"), {point(2, "支线")}, "side"));
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n1")));
}

TEST(PlotArcMapperTest, RoundTripsAndReportsMissingOrBadFields) {
  const PlotArc arc("a1", NovelId("n1"),
                    {PlotPoint(4, PlotPointType::kClimax, "高潮", TensionLevel::kPeak)});
  const auto back = PlotArcMapper::from_dict(PlotArcMapper::to_dict(arc));
  EXPECT_EQ(back.key_points, arc.key_points);
  // Tension is written as a number, and kPeak is 10.
  EXPECT_EQ(PlotArcMapper::to_dict(arc)["key_points"][0]["tension"], 10);
  try {
    PlotArcMapper::from_dict(ordered_json{{"novel_id", "n1"}});
    // Reached only if the mapper accepted the bad data, since a throw jumps past it.
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    // The message must list every missing field at once, not just the first; novel_id was given
    // and so is not named.
    EXPECT_STREQ(error.what(),
                 "情节弧的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，"
                 "并反馈这个问题（缺少字段：id, key_points）");
  }
  ordered_json bad = PlotArcMapper::to_dict(arc);
  // Everything else in the dict stays valid, so the error can only come from this value, which the
  // message must quote along with the accepted ones.
  bad["key_points"][0]["point_type"] = "twist";
  try {
    PlotArcMapper::from_dict(bad);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(
        error.what(),
        "情节弧的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这个"
        "问题（“twist”不是有效的 PlotPointType "
        "取值，可选：opening、rising、turning、climax、falling、resolution，请改用其中之一）");
  }
}

}  // namespace

namespace {

TEST_F(PlotArcRepositoryTest, PointsSharingAChapterKeepDistinctIdsThroughAChapterDelete) {
  // Lives to the end of the test, so it covers both the save and the chapter delete.
  SqliteWritesBypass bypass;
  for (int number = 1; number <= 3; ++number) {
    db_->get_connection().execute("INSERT INTO chapters (id, novel_id, number) VALUES (?, 'n1', ?)",
                                  json::array({"c" + std::to_string(number), number}));
  }
  db_->get_connection().commit();
  SqlitePlotArcRepository repository(*db_);
  repository.save(
      PlotArc("a1", NovelId("n1"), {point(3, "决战"), point(3, "余波"), point(1, "序")}));
  // Removing chapter 2 moves chapter 3 down to 2, and the point ids follow: a1-p-3 becomes a1-p-2
  // and a1-p-3-2 becomes a1-p-2-2. Rebuilding ids from the chapter alone would give both points
  // the same key.
  SqliteChapterRepository(*db_).delete_(ChapterId("c2"));
  const auto rows = db_->fetch_all("SELECT id FROM plot_points ORDER BY sort_order");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], "a1-p-1");
  EXPECT_EQ(rows[1]["id"], "a1-p-2");
  EXPECT_EQ(rows[2]["id"], "a1-p-2-2");
  // The renumbering must not swap the two points that share a chapter.
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1"))->key_points[2].description(), "余波");
}

}  // namespace
