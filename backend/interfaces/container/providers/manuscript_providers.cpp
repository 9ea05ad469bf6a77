#include "interfaces/container/providers/manuscript_providers.h"

#include <set>

#include <nlohmann/json.hpp>

#include "application/novels/chapter_review_store.h"
#include "application/novels/chapter_service.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "application/novels/novel_stage_store.h"
#include "application/novels/write_barrier.h"
#include "application/ports/manuscript_services.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

namespace {

constexpr const char* kManuscriptLater = "小说与正文子系统的场景生成与道具生命周期";

// The novel service with everything it borrows; handed out through an
// aliasing pointer, so the stores live as long as the service.
struct NovelServiceParts {
  explicit NovelServiceParts(std::shared_ptr<persistence::SqliteNovelRepository> novel_store)
      : db(get_database()),
        novels(std::move(novel_store)),
        chapters(get_chapter_repository()),
        story_nodes(get_story_node_repository()),
        stages(db),
        barrier(db),
        service(*novels, *chapters, story_nodes.get(), support()) {}

  application::NovelServiceSupport support() {
    application::NovelServiceSupport result;
    result.stage_store = &stages;
    result.write_barrier = &barrier;
    result.hooks = application::current_manuscript_hooks();
    persistence::DatabaseConnection* database = &db;
    result.bible_row_exists = [database](const std::string& novel_id) {
      return database
          ->fetch_one("SELECT 1 AS found FROM bibles WHERE novel_id = ? LIMIT 1", nlohmann::json::array({novel_id}))
          .has_value();
    };
    result.novels_with_bible_rows = [database] {
      std::set<std::string> found;
      for (const auto& row : database->fetch_all("SELECT DISTINCT novel_id FROM bibles")) {
        const auto id = row.find("novel_id");
        if (id != row.end() && id->is_string()) found.insert(id->get<std::string>());
      }
      return found;
    };
    return result;
  }

  persistence::DatabaseConnection& db;
  std::shared_ptr<persistence::SqliteNovelRepository> novels;
  std::shared_ptr<persistence::SqliteChapterRepository> chapters;
  std::shared_ptr<persistence::SqliteStoryNodeRepository> story_nodes;
  application::SqliteNovelStageStore stages;
  application::PersistenceWriteBarrier barrier;
  application::NovelService service;
};

struct ChapterServiceParts {
  ChapterServiceParts()
      : chapters(get_chapter_repository()),
        novels(get_novel_repository()),
        reviews(get_chapter_review_repository()),
        renumber(get_chapter_renumber_coordinator()),
        barrier(get_database()),
        service(*chapters, *novels, {reviews.get(), renumber.get(), &barrier}) {}

  std::shared_ptr<persistence::SqliteChapterRepository> chapters;
  std::shared_ptr<persistence::SqliteNovelRepository> novels;
  std::shared_ptr<application::SqliteChapterReviewStore> reviews;
  std::shared_ptr<application::ChapterRenumberCoordinator> renumber;
  application::PersistenceWriteBarrier barrier;
  application::ChapterService service;
};

}  // namespace

std::shared_ptr<application::NovelService> get_novel_service(std::shared_ptr<persistence::SqliteNovelRepository> novels) {
  if (!novels) novels = get_novel_repository();
  auto parts = std::make_shared<NovelServiceParts>(std::move(novels));
  return {parts, &parts->service};
}

std::shared_ptr<application::ChapterRenumberCoordinator> get_chapter_renumber_coordinator() {
  // Installed by the narrative-state subsystem (over the database handle, the
  // foreshadowing store and the vector store).
  if (auto installed = application::current_manuscript_hooks().renumber_coordinator) return installed;
  return unavailable<application::ChapterRenumberCoordinator>("get_chapter_renumber_coordinator",
                                                              "叙事状态与修订历史子系统的章节重编号协调器");
}

std::shared_ptr<application::ChapterService> get_chapter_service() {
  auto parts = std::make_shared<ChapterServiceParts>();
  return {parts, &parts->service};
}

std::shared_ptr<application::ports::SceneGenerationService> get_scene_generation_service() {
  // Collaborators: model service, scene director, vector store, embedding
  // service; logs the model notice for "scene generation".
  return unavailable<application::ports::SceneGenerationService>("get_scene_generation_service", kManuscriptLater);
}

std::shared_ptr<application::ports::SceneGenerationContextProvider> get_scene_generation_context_provider() {
  // Collaborators: chapter scene store, chapter store, bible service.
  return unavailable<application::ports::SceneGenerationContextProvider>("get_scene_generation_context_provider",
                                                                         kManuscriptLater);
}

std::shared_ptr<application::ports::PropLifecycleSyncer> get_prop_lifecycle_syncer() {
  // Collaborators: unified prop and prop event stores, an entity resolver over
  // the unified character store, the pattern and model extractors, the
  // narrative-event and triple handlers.
  return unavailable<application::ports::PropLifecycleSyncer>("get_prop_lifecycle_syncer", kManuscriptLater);
}

std::shared_ptr<application::ports::PropLifecycleSyncer> get_prop_lifecycle_syncer_safe() {
  try {
    return get_prop_lifecycle_syncer();
  } catch (const std::exception& error) {
    static auto log = logging::get_logger("interfaces.providers");
    VLOG_WARN(log, "PropLifecycleSyncer 初始化失败（非致命）: {}", error.what());
    return nullptr;
  }
}

std::shared_ptr<application::ports::PropContextBuilder> get_unified_prop_context_builder() {
  // Collaborators: unified prop store, prop event store.
  return unavailable<application::ports::PropContextBuilder>("get_unified_prop_context_builder", kManuscriptLater);
}

}  // namespace vellumor::interfaces::providers
