/*
 * Exercises the chapter element and chapter scene repositories under two ways of writing. The
 * first fixture holds a SqliteWritesBypass, so its tests read a row straight after storing it. The
 * second builds on QueuedWriteTest, where a save may land later and the test waits on idle()
 * before reading it back. Links and scenes go in and come out through the repositories, while
 * chapter nodes are inserted with plain SQL.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_scene_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

class ChapterElementTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }

  // Chapter node `chapter-<number>` of n1.
  void add_chapter_node(int number) {
    // The id built here has to match the chapter id given to link(), which is how a link gets a
    // chapter number for the recent activity count.
    db_->get_connection().execute(
        "INSERT INTO story_nodes (id, novel_id, node_type, number) VALUES (?, 'n1', 'chapter', ?)",
        json::array({"chapter-" + std::to_string(number), number}));
    db_->get_connection().commit();
  }

  // Element type and relation are fixed, so tests vary just importance and order. Passing nullopt
  // stores a link with no order.
  ChapterElement link(const std::string& id, const std::string& chapter,
                      const std::string& character, Importance importance,
                      std::optional<int> order) {
    ChapterElement element(id, chapter, ElementType::kCharacter, character, RelationType::kAppears,
                           importance);
    element.appearance_order = order;
    return element;
  }

  // Held as a member so that it covers the whole test body.
  SqliteWritesBypass bypass_;
  // Repositories are light objects built per use over the handle.
  SqliteChapterElementRepository elements() { return SqliteChapterElementRepository(*db_); }
  SqliteChapterSceneRepository scenes() { return SqliteChapterSceneRepository(*db_); }
};

}  // namespace

TEST_F(ChapterElementTest, PlannedCastPutsMajorCharactersFirst) {
  // Orders run against importance on purpose: the minor character has order 1 and the major one 2,
  // so sorting the cast by order would fail the checks below.
  elements().save_batch({link("e1", "c", "minor-one", Importance::kMinor, 1),
                         link("e2", "c", "major-two", Importance::kMajor, 2),
                         link("e3", "c", "normal", Importance::kNormal, std::nullopt)});
  // A location in the same chapter must stay out of the cast of three, yet count among the four
  // links.
  ChapterElement place("e4", "c", ElementType::kLocation, "城", RelationType::kScene);
  elements().save(place);
  const auto cast = elements().get_planned_cast_sync("c");
  ASSERT_EQ(cast.size(), 3u);
  EXPECT_EQ(cast[0].element_id, "major-two");
  EXPECT_EQ(cast[1].element_id, "normal");
  EXPECT_EQ(cast[2].element_id, "minor-one");
  // All links: those without an order first.
  const auto all = elements().get_by_chapter("c");
  ASSERT_EQ(all.size(), 4u);
  // e3 and e4 carry no order and take places 0 and 1, so e1 with order 1 comes third.
  EXPECT_EQ(all[2].id, "e1");
  EXPECT_EQ(elements().get_by_chapter_and_type("c", ElementType::kLocation).at(0).element_id, "城");
  EXPECT_EQ(elements().get_by_element(ElementType::kCharacter, "normal").at(0).id, "e3");
  EXPECT_TRUE(elements().exists("c", ElementType::kLocation, "城", RelationType::kScene));
  // Only the relation differs from the line above, so it is part of what identifies a link.
  EXPECT_FALSE(elements().exists("c", ElementType::kLocation, "城", RelationType::kUses));
}

TEST_F(ChapterElementTest, CastSlotUpdatesTheLinkOrAddsOne) {
  elements().save(link("e1", "c", "hero", Importance::kNormal, 1));
  // The slot is matched by chapter and character, not relation: e1 keeps its id although the
  // relation moves from appears to mentioned.
  const CastSlot kept =
      elements().upsert_cast_slot_sync({"c", "hero", "major", "mentioned", 2, "主角"});
  EXPECT_EQ(kept.id, "e1");
  const ChapterElement stored = elements().get_by_chapter("c").at(0);
  EXPECT_EQ(stored.importance, Importance::kMajor);
  EXPECT_EQ(stored.relation_type, RelationType::kMentioned);
  EXPECT_EQ(stored.notes, "主角");

  const CastSlot added = elements().upsert_cast_slot_sync({"c", "rival", "minor"});
  // The prefix takes 5 of the 13 characters, which leaves 8 for the generated part.
  EXPECT_EQ(added.id.size(), 13u);
  EXPECT_EQ(added.id.rfind("elem-", 0), 0u);
  EXPECT_EQ(added.relation_type, "appears");
  EXPECT_EQ(elements().get_by_chapter("c").size(), 2u);
}

TEST_F(ChapterElementTest, RecentActivityCountsTheWindowBeforeTheChapter) {
  // Hero is linked in chapters 4 to 10. Asked at 10, the window is 5 to 9: chapter 10 itself is
  // left out and 4 is too old.
  for (int number = 4; number <= 10; ++number) {
    add_chapter_node(number);
    elements().save(link("e" + std::to_string(number), "chapter-" + std::to_string(number), "hero",
                         Importance::kMajor, 1));
  }
  elements().save(link("x", "chapter-6", "rival", Importance::kMinor, 2));
  auto activity = elements().get_recent_char_activity_sync("n1", 10);
  // Sorted here so the checks do not depend on the order of the answer.
  std::sort(activity.begin(), activity.end(),
            [](const auto& a, const auto& b) { return a.element_id < b.element_id; });
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_EQ(activity[0].element_id, "hero");
  EXPECT_EQ(activity[0].count, 5);  // chapters 5..9
  EXPECT_EQ(activity[0].last_chapter, 9);
  EXPECT_EQ(activity[1].count, 1);
}

TEST_F(ChapterElementTest, DeletesReportWhatTheStoreChanged) {
  EXPECT_EQ(elements().delete_by_chapter("empty"), 0);
  EXPECT_EQ(scenes().delete_by_chapter("empty"), 0);
  elements().save_batch(
      {link("e1", "c", "a", Importance::kMajor, 1), link("e2", "c", "b", Importance::kMajor, 2)});
  EXPECT_TRUE(elements().delete_("e1"));
  EXPECT_FALSE(elements().delete_("e1"));
  // e1 is already gone, so just e2 is counted.
  EXPECT_EQ(elements().delete_by_chapter("c"), 1);
}

TEST_F(ChapterElementTest, ScenesKeepParticipantsAndOrder) {
  ChapterScene second("s2", "c", 2, 1);
  ChapterScene first("s1", "c", 1, 1);
  first.add_character("hero", "主角");
  first.add_character("rival", "对手");
  first.summary = "雨夜";
  // The last argument outranks the third when sorting: s0 has 9 and 0 yet comes first, while s1
  // and s2 tie on 1.
  ChapterScene opening("s0", "c", 9, 0);
  scenes().save_batch({second, first, opening});
  const auto stored = scenes().get_by_chapter("c");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].id, "s0");
  EXPECT_EQ(stored[1].id, "s1");
  EXPECT_EQ(stored[1].characters, first.characters);
  EXPECT_EQ(stored[1].to_dict(), first.to_dict());

  first.summary = "天明";
  // An update does not move a scene: the new summary is stored, but the row stays in chapter c.
  first.chapter_id = "elsewhere";
  scenes().update(first);
  const ChapterScene updated = scenes().get_by_id("s1").value();
  EXPECT_EQ(updated.summary, "天明");
  EXPECT_EQ(updated.chapter_id, "c");
  EXPECT_FALSE(scenes().get_by_id("missing").has_value());
  EXPECT_TRUE(scenes().delete_("s1"));
  // s0 and s2 are left once s1 is deleted.
  EXPECT_EQ(scenes().delete_by_chapter("c"), 2);
}

namespace {

class QueuedChapterElementTest : public QueuedWriteTest {};

}  // namespace

// Off the writer a save is queued and answers at once; a delete answers the
// rows the writer removed (a queued cursor used to report one row whatever
// happened, so a delete of nothing said it deleted something).
TEST_F(QueuedChapterElementTest, QueuedSavesLandLaterAndDeletesAnswerTheirRows) {
  SqliteChapterElementRepository elements(*db_);
  elements.save(ChapterElement("e1", "c", ElementType::kItem, "剑", RelationType::kUses));
  EXPECT_EQ(elements.delete_by_chapter("nothing-here"), 0);
  // Without this wait the read below could run before the queued save has landed.
  ASSERT_TRUE(idle());
  EXPECT_EQ(elements.get_by_chapter("c").size(), 1u);
  EXPECT_FALSE(elements.delete_("no-such-link"));
  EXPECT_EQ(elements.delete_by_chapter("c"), 1);
}
