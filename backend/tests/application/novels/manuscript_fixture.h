/*
 * Gives manuscript tests one set of stores over a shared database, plus helpers to fill and
 * inspect it. Services are built per call and borrow the fixture's stores, so two services in one
 * test see the same rows. Books and chapters are written through NovelService, with its checks;
 * the read helpers go to the repository or straight to SQL, so a test can compare what the service
 * answered with what was stored.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "application/novels/chapter_review_store.h"
#include "application/novels/chapter_service.h"
#include "application/novels/novel_service.h"
#include "application/novels/novel_stage_store.h"
#include "application/novels/write_barrier.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"

namespace vellumor::application {

// A real database file with the persistence queue and its writer running, so
// the use cases on the test thread queue their writes as a request thread
// does; the stores and services are the ones the routes use.
class ManuscriptTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    persistence::register_chapter_delete_handler();
    // The base set-up must run before the lines below, which all build on db_.
    QueuedWriteTest::SetUp();
    novels_ = std::make_unique<persistence::SqliteNovelRepository>(*db_);
    chapters_ = std::make_unique<persistence::SqliteChapterRepository>(*db_);
    story_nodes_ = std::make_unique<persistence::SqliteStoryNodeRepository>(*db_);
    stages_ = std::make_unique<SqliteNovelStageStore>(*db_);
    reviews_ = std::make_unique<SqliteChapterReviewStore>(*db_);
    barrier_ = std::make_unique<PersistenceWriteBarrier>(*db_);
  }
  void TearDown() override {
    // Released in reverse order of creation and before the base tear-down, so no store outlives
    // the database it was built on.
    barrier_.reset();
    reviews_.reset();
    stages_.reset();
    story_nodes_.reset();
    chapters_.reset();
    novels_.reset();
    QueuedWriteTest::TearDown();
  }

  // The service receives plain pointers into this fixture, and the hooks carry plain pointers of
  // the caller's. Whatever a hook points to must live as long as the returned service.
  NovelService novel_service(ManuscriptHooks hooks = {}) {
    NovelServiceSupport support;
    support.stage_store = stages_.get();
    support.write_barrier = barrier_.get();
    support.hooks = std::move(hooks);
    return NovelService(*novels_, *chapters_, story_nodes_.get(), std::move(support));
  }
  ChapterService chapter_service(ChapterRenumberCoordinator* coordinator = nullptr,
                                 ChapterChangeListener* listener = nullptr) {
    // The braces fill the support struct by position, so the order here must match its fields.
    // Coordinator and listener are null unless a test passes them.
    return ChapterService(*chapters_, *novels_,
                          {reviews_.get(), coordinator, barrier_.get(), listener});
  }

  // Goes through the service, so an id already taken throws instead of replacing the book.
  NovelDTO create(const std::string& novel_id) {
    CreateNovelInput input;
    input.novel_id = novel_id;
    input.title = "书 " + novel_id;
    input.author = "作者";
    return novel_service().create_novel(input);
  }
  // Appends chapters 1..count with ids "{novel_id}-c{n}" and the given texts
  // (default "第n章正文").
  void add_chapters(const std::string& novel_id, int count,
                    const std::vector<std::string>& texts = {}) {
    auto service = novel_service();
    // Numbering continues after the chapters already stored, because the service accepts only the
    // next number. With two chapters present, a call for two more adds 3 and 4.
    const int first =
        static_cast<int>(chapters_->list_by_novel(domain::NovelId(novel_id)).size()) + 1;
    for (int number = first; number < first + count; ++number) {
      // Texts are indexed from the start of this call, not by chapter number. An empty string in
      // the list is stored as an empty chapter; only missing entries get the default text.
      const std::size_t index = static_cast<std::size_t>(number - first);
      const std::string text =
          index < texts.size() ? texts[index] : "第" + std::to_string(number) + "章正文";
      service.add_chapter(novel_id, novel_id + "-c" + std::to_string(number), number,
                          "章" + std::to_string(number), text);
    }
  }
  // "id:number" of the novel's chapters in number order.
  std::string chapter_ids(const std::string& novel_id) {
    std::string out;
    for (const auto& chapter : chapters_->list_by_novel(domain::NovelId(novel_id))) {
      if (!out.empty()) out += ",";
      out += chapter.id() + ":" + std::to_string(chapter.number);
    }
    return out;
  }
  // A column of the novel row as stored.
  nlohmann::json novel_column(const std::string& novel_id, const std::string& column) {
    // A column name cannot be a bound parameter, so it is spliced into the SQL and must be a
    // literal from the test; the id is bound. A novel that is not there yields JSON null.
    auto row = db_->fetch_one("SELECT " + column + " AS value FROM novels WHERE id = ?",
                              nlohmann::json::array({novel_id}));
    return row ? (*row)["value"] : nlohmann::json();
  }
  // Writes runtime columns the way the autopilot does, behind the service's back.
  void write_runtime_columns(const std::string& novel_id) {
    // Waits for the update, so a service call made right after it already meets these values.
    db_->execute_and_wait(
        "UPDATE novels SET current_stage = 'paused_for_review', current_auto_chapters = 7, "
        "autopilot_status = 'running' WHERE id = ?",
        nlohmann::json::array({novel_id}));
  }

  std::unique_ptr<persistence::SqliteNovelRepository> novels_;
  std::unique_ptr<persistence::SqliteChapterRepository> chapters_;
  std::unique_ptr<persistence::SqliteStoryNodeRepository> story_nodes_;
  std::unique_ptr<SqliteNovelStageStore> stages_;
  std::unique_ptr<SqliteChapterReviewStore> reviews_;
  // Uses the default time limit; tests of a slow writer build their own barrier with a short one.
  std::unique_ptr<PersistenceWriteBarrier> barrier_;
};

}  // namespace vellumor::application
