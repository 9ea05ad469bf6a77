#include "interfaces/api/novels/manuscript_scope.h"

#include <set>

#include <nlohmann/json.hpp>

#include "application/novels/chapter_draft_store.h"
#include "application/novels/chapter_review_store.h"
#include "application/novels/chapter_service.h"
#include "application/novels/guardrail_snapshot_store.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "application/novels/novel_stage_store.h"
#include "application/novels/write_barrier.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"

namespace vellumor::interfaces {

// Members in construction order: every later one borrows earlier ones.
struct ManuscriptScope::Parts {
  explicit Parts(persistence::DatabaseConnection& db)
      : hooks(application::current_manuscript_hooks()),
        novels(db),
        chapters(db),
        story_nodes(db),
        stages(db),
        reviews(db),
        barrier(db),
        drafts(db, &barrier),
        guardrails(db),
        novel_service(novels, chapters, &story_nodes, novel_support(db)),
        chapter_service(chapters, novels, {&reviews, hooks.renumber_coordinator.get(), &barrier}) {}

  application::NovelServiceSupport novel_support(persistence::DatabaseConnection& db) {
    application::NovelServiceSupport support;
    support.stage_store = &stages;
    support.write_barrier = &barrier;
    support.hooks = hooks;
    support.bible_row_exists = [&db](const std::string& novel_id) {
      return db.fetch_one("SELECT 1 AS found FROM bibles WHERE novel_id = ? LIMIT 1", nlohmann::json::array({novel_id}))
          .has_value();
    };
    support.novels_with_bible_rows = [&db] {
      std::set<std::string> found;
      for (const auto& row : db.fetch_all("SELECT DISTINCT novel_id FROM bibles")) {
        const auto id = row.find("novel_id");
        if (id != row.end() && id->is_string()) found.insert(id->get<std::string>());
      }
      return found;
    };
    return support;
  }

  application::ManuscriptHooks hooks;
  persistence::SqliteNovelRepository novels;
  persistence::SqliteChapterRepository chapters;
  persistence::SqliteStoryNodeRepository story_nodes;
  application::SqliteNovelStageStore stages;
  application::SqliteChapterReviewStore reviews;
  application::PersistenceWriteBarrier barrier;
  application::ChapterDraftStore drafts;
  application::GuardrailSnapshotReader guardrails;
  application::NovelService novel_service;
  application::ChapterService chapter_service;
};

ManuscriptScope::ManuscriptScope() : parts_(std::make_unique<Parts>(persistence::get_database())) {}

ManuscriptScope::~ManuscriptScope() = default;

application::NovelService& ManuscriptScope::novel_service() { return parts_->novel_service; }
application::ChapterService& ManuscriptScope::chapter_service() { return parts_->chapter_service; }
application::ChapterDraftStore& ManuscriptScope::drafts() { return parts_->drafts; }
application::GuardrailSnapshotReader& ManuscriptScope::guardrail_snapshots() { return parts_->guardrails; }
const application::ManuscriptHooks& ManuscriptScope::hooks() const { return parts_->hooks; }

std::optional<std::string> ManuscriptScope::consume_sqlite_corruption_warning() {
  return parts_->novels.consume_sqlite_corruption_warning();
}

}  // namespace vellumor::interfaces
