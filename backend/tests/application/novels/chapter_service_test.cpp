// ChapterService on a real database with queued writes.

#include "application/novels/chapter_service.h"

#include <gtest/gtest.h>

#include "application/novels/chapter_draft_store.h"
#include "application/novels/manuscript_fixture.h"
#include "application/novels/manuscript_hooks.h"
#include "domain/shared/errors.h"
#include "infrastructure/persistence/database/storage_state.h"

namespace vellumor::application {
namespace {

class RecordingCoordinator : public ChapterRenumberCoordinator {
 public:
  void on_chapter_deleted(const std::string& novel_id, int number) override {
    calls.push_back(novel_id + "#" + std::to_string(number));
  }
  std::vector<std::string> calls;
};

class ChapterServiceTest : public ManuscriptTest {
 protected:
  void SetUp() override {
    ManuscriptTest::SetUp();
    create("n1");
    add_chapters("n1", 3);
  }
};

TEST_F(ChapterServiceTest, ReadsAndEditsByNumber) {
  auto service = chapter_service();
  EXPECT_EQ(service.list_chapters_by_novel("n1").size(), 3u);
  EXPECT_TRUE(service.list_chapters_by_novel("missing").empty());
  EXPECT_FALSE(service.get_chapter_by_novel_and_number("n1", 4).has_value());

  const auto saved = service.update_chapter_by_novel_and_number("n1", 2, "");
  EXPECT_EQ(saved.word_count, 0);
  EXPECT_EQ(service.get_chapter("n1-c2")->content, "");
  const auto hinted = service.update_chapter_generation_hint("n1", 2, "  多写对话 \n");
  EXPECT_EQ(hinted.generation_hint, "多写对话");
  EXPECT_EQ(service.get_chapter_by_novel_and_number("n1", 2)->generation_hint, "多写对话");
  EXPECT_EQ(service.update_chapter_content("n1-c3", "新").content, "新");

  try {
    service.update_chapter_by_novel_and_number("n1", 9, "x");
    FAIL() << "saved a missing chapter";
  } catch (const domain::EntityNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "章节“n1/chapter-9”不存在，可能已被删除，请刷新后重试");
  }
}

// A full disk is said as such (it used to read as another writer's chapter)
// and every stored row stays; the first write that lands again clears it.
TEST_F(ChapterServiceTest, FullDiskIsSaidAndStoredRowsStay) {
  // The writer's connection may grow the file no further: SQLite answers as
  // for a full disk.
  auto limit_pages = [this](const std::string& limit) {
    queue().register_handler("limit_pages", [this, limit](const nlohmann::json&) {
      auto& connection = db_->get_connection();
      const auto pages =
          connection.execute("PRAGMA page_count").fetchone()->begin()->get<long long>();
      connection.execute("PRAGMA max_page_count=" +
                         (limit.empty() ? std::to_string(pages) : limit));
    });
    ASSERT_TRUE(
        queue()
            .push_and_wait("limit_pages", nlohmann::json::object(), std::chrono::seconds(10))
            .ok);
  };
  limit_pages("");
  const std::string long_text(200000, 'x');
  auto service = novel_service();
  EXPECT_THROW(service.add_chapter("n1", "n1-c4", 4, "章4", long_text),
               persistence::StorageFullError);
  EXPECT_TRUE(persistence::storage_is_full());
  EXPECT_THROW(chapter_service().update_chapter_by_novel_and_number("n1", 1, long_text),
               persistence::StorageFullError);
  EXPECT_EQ(chapter_ids("n1"), "n1-c1:1,n1-c2:2,n1-c3:3");
  EXPECT_EQ(chapter_service().get_chapter("n1-c1")->content, "第1章正文");

  limit_pages("1073741823");
  EXPECT_EQ(service.add_chapter("n1", "n1-c4", 4, "章4", long_text).chapters.size(), 4u);
  EXPECT_FALSE(persistence::storage_is_full());
}

TEST_F(ChapterServiceTest, ReviewStatusMovesTheChapterStatus) {
  auto service = chapter_service();
  const auto fresh = service.get_chapter_review("n1", 1);
  EXPECT_EQ(fresh.status, "draft");
  EXPECT_EQ(fresh.memo, "");

  struct Row {
    const char* review;
    const char* chapter_status;
  };
  const Row rows[] = {{"approved", "completed"},
                      {"reviewed", "reviewing"},
                      {"pending", "reviewing"},
                      {"draft", "draft"}};
  ChapterReviewDTO first = service.save_chapter_review("n1", 1, "approved", "好");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.review);
    const auto review = service.save_chapter_review("n1", 1, row.review, "备注");
    EXPECT_EQ(service.get_chapter_by_novel_and_number("n1", 1)->status, row.chapter_status);
    const auto stored = service.get_chapter_review("n1", 1);
    EXPECT_EQ(stored.status, row.review);
    EXPECT_EQ(stored.memo, "备注");
    EXPECT_EQ(review.to_json()["created_at"], first.to_json()["created_at"]);
  }
  EXPECT_THROW(service.get_chapter_review("n1", 9), domain::EntityNotFoundError);
}

// The derived id of an ensured chapter may belong to a chapter that moved
// down after a delete; ensuring used to overwrite that chapter.
TEST_F(ChapterServiceTest, EnsureNeverOverwritesAndPicksAFreeId) {
  RecordingCoordinator coordinator;
  auto service = chapter_service(&coordinator);
  const auto seventh = service.ensure_chapter("n1", 7);
  EXPECT_EQ(seventh.id, "chapter-n1-7");
  EXPECT_EQ(seventh.title, "第7章");
  EXPECT_EQ(service.ensure_chapter("n1", 7, "新标题").title, "第7章");
  EXPECT_THROW(service.ensure_chapter("missing", 1), domain::EntityNotFoundError);

  // Chapter 7 moves to 6 when chapter 2 goes; its id stays "chapter-n1-7".
  service.delete_chapter("n1-c2");
  service.delete_chapter("never-was");
  EXPECT_EQ(coordinator.calls, std::vector<std::string>{"n1#2"});
  EXPECT_EQ(chapter_ids("n1"), "n1-c1:1,n1-c3:2,chapter-n1-7:6");

  const auto ensured = service.ensure_chapter("n1", 7, " 尾声 ");
  EXPECT_EQ(ensured.id, "chapter-n1-7-2");
  EXPECT_EQ(ensured.title, "尾声");
  EXPECT_EQ(chapter_ids("n1"), "n1-c1:1,n1-c3:2,chapter-n1-7:6,chapter-n1-7-2:7");
  EXPECT_EQ(service.get_chapter("chapter-n1-7")->title, "第7章");
}

TEST_F(ChapterServiceTest, StructureOfAStoredChapter) {
  auto service = chapter_service();
  service.update_chapter_by_novel_and_number("n1", 1, "他说：\"走吧\"\n---\n好");
  const auto structure = service.get_chapter_structure("n1", 1);
  EXPECT_EQ(structure.word_count, 5);
  EXPECT_EQ(structure.paragraph_count, 3);
  EXPECT_EQ(structure.scene_count, 2);
  EXPECT_EQ(structure.dialogue_ratio, 0.4);
  EXPECT_EQ(structure.pacing, "fast");
}

TEST_F(ChapterServiceTest, DraftsKeepTheTenNewest) {
  ChapterDraftStore drafts(*db_, barrier_.get());
  EXPECT_THROW(drafts.save_draft("n1", "n1-c1", 1, " \n "), std::invalid_argument);
  for (int index = 0; index < 11; ++index) {
    drafts.save_draft("n1", "n1-c1", 1, "第 " + std::to_string(index) + " 稿\n", "", "pre_regen");
  }
  const auto listed = drafts.list_drafts("n1", 1);
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed.front().content, "第 10 稿\n");
  EXPECT_EQ(listed.back().content, "第 1 稿\n");
  EXPECT_EQ(listed.front().word_count,
            2);  // the two ideographs: digits, blanks and the line feed do not count
  EXPECT_EQ(listed.front().outline, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_drafts"), 10);
}

// Drafts are listed by number, and a deleted chapter's drafts keep the number
// it had: the chapter that moved into that number showed them as its own.
TEST_F(ChapterServiceTest, AChaptersDraftsAreItsOwnAndNotADeletedOnesAtItsNumber) {
  ChapterDraftStore drafts(*db_, barrier_.get());
  drafts.save_draft("n1", "n1-c2", 2, "第二章的稿\n", "", "pre_regen");
  drafts.save_draft("n1", "deleted-chapter", 2, "删掉的那章的稿\n", "", "pre_regen");
  drafts.save_draft("n1", "", 2, "不知属于哪章的旧稿\n", "", "pre_regen");
  std::vector<std::string> listed;
  for (const auto& draft : drafts.list_drafts("n1", 2)) listed.push_back(draft.content);
  EXPECT_EQ(listed, (std::vector<std::string>{"不知属于哪章的旧稿\n", "第二章的稿\n"}));
  // With no chapter at the number, its drafts are all there is to show.
  drafts.save_draft("n1", "deleted-chapter", 9, "第九章的稿\n", "", "pre_regen");
  ASSERT_EQ(drafts.list_drafts("n1", 9).size(), 1u);
}

}  // namespace
}  // namespace vellumor::application

namespace vellumor::application {
namespace {

class RecordingListener : public ChapterChangeListener {
 public:
  void chapters_changed(const std::string& novel_id, std::optional<int> chapter_number) override {
    calls.push_back(novel_id + (chapter_number ? "/" + std::to_string(*chapter_number) : "/*"));
  }
  std::vector<std::string> calls;
};

// Chapters stored by the routes used to leave the live chapter list of the
// autopilot state stale until the next worker save.
TEST_F(ChapterServiceTest, EveryCommittedChapterChangeIsAnnounced) {
  RecordingListener listener;
  auto service = chapter_service(nullptr, &listener);
  service.update_chapter_by_novel_and_number("n1", 1, "改");
  service.ensure_chapter("n1", 4, "");
  service.delete_chapter("n1-c2");
  ManuscriptHooks hooks;
  hooks.chapter_listener = &listener;
  novel_service(hooks).add_chapter("n1", "n1-c4", 4, "章4", "第4章正文");
  // A change of one chapter names it: its summary alone is read again.
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"n1/1", "n1/4", "n1/*", "n1/4"}));
}

}  // namespace
}  // namespace vellumor::application
