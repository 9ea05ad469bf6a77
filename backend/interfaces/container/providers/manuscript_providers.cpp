#include "interfaces/container/providers/manuscript_providers.h"

#include <set>

#include "application/manuscript/entity_resolver.h"
#include "application/novels/chapter_review_store.h"
#include "application/novels/chapter_service.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "application/novels/novel_stage_store.h"
#include "application/novels/read_snapshot.h"
#include "application/novels/write_barrier.h"
#include "application/props/prop_context_builder.h"
#include "application/props/prop_event_handlers.h"
#include "application/props/prop_extraction_memo.h"
#include "application/props/prop_extractors.h"
#include "application/props/prop_lifecycle_syncer.h"
#include "application/ports/generation_services.h"
#include "application/scenes/scene_generation.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_scene_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_prop_repositories.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"
#include "common/text/whole_message.h"

namespace vellumor::interfaces::providers {

namespace {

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
        snapshot(db),
        service(*novels, *chapters, story_nodes.get(), support()) {}

  application::NovelServiceSupport support() {
    application::NovelServiceSupport result;
    result.stage_store = &stages;
    result.write_barrier = &barrier;
    result.read_snapshot = &snapshot;
    result.hooks = application::current_manuscript_hooks();
    persistence::DatabaseConnection* database = &db;
    result.bible_row_exists = [database](const std::string& novel_id) {
      return persistence::SqliteBibleRepository(*database).exists_for_novel(novel_id);
    };
    result.novels_with_bible_rows = [database] {
      return persistence::SqliteBibleRepository(*database).novels_with_bible();
    };
    return result;
  }

  persistence::DatabaseConnection& db;
  std::shared_ptr<persistence::SqliteNovelRepository> novels;
  std::shared_ptr<persistence::SqliteChapterRepository> chapters;
  std::shared_ptr<persistence::SqliteStoryNodeRepository> story_nodes;
  application::SqliteNovelStageStore stages;
  application::PersistenceWriteBarrier barrier;
  application::PersistenceReadSnapshot snapshot;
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
  // Installed at start by the application (over the database handle, the
  // foreshadowing store and the vector store); a bare container has none.
  if (auto installed = application::current_manuscript_hooks().renumber_coordinator) return installed;
  return unavailable<application::ChapterRenumberCoordinator>("get_chapter_renumber_coordinator",
                                                              "章节重编号协调器未安装");
}

std::shared_ptr<application::ChapterService> get_chapter_service() {
  auto parts = std::make_shared<ChapterServiceParts>();
  return {parts, &parts->service};
}

std::shared_ptr<application::scenes::SceneGenerationService> get_scene_generation_service() {
  log_model_notice("scene generation");
  // The chapter engine's scene director reads the scene's outline; its
  // failures reach the scene generation, as the director type says.
  application::scenes::SceneDirector director;
  if (auto service = get_scene_director_service()) {
    director = [service](int chapter_number, const std::string& outline) {
      const auto analysis = service->analyze(chapter_number, outline);
      return application::scenes::SceneAnalysis{analysis.characters, analysis.locations, analysis.emotional_state};
    };
  } else {
    static auto log = logging::get_logger("interfaces.providers");
    VLOG_WARN(log, "场景导演不可用，场景生成使用空分析");
  }
  std::shared_ptr<domain::VectorStore> vectors;
  std::shared_ptr<domain::EmbeddingService> embeddings;
  try {
    vectors = get_vector_store();
    embeddings = get_embedding_service();
  } catch (const std::exception& error) {
    static auto log = logging::get_logger("interfaces.providers");
    VLOG_WARN(log, "场景向量检索不可用: {}", vellumor::text::error_text(error));
  }
  return std::make_shared<application::scenes::SceneGenerationService>(get_llm_service(), std::move(director),
                                                                       std::move(vectors), std::move(embeddings));
}

std::shared_ptr<application::scenes::SceneGenerationContextProvider> get_scene_generation_context_provider() {
  // The scenes read the bible straight from its store.
  return std::make_shared<application::scenes::SceneGenerationContextProvider>(
      get_chapter_scene_repository(), get_chapter_repository(), get_bible_repository());
}

std::shared_ptr<application::props::PropLifecycleSyncer> get_prop_lifecycle_syncer() {
  auto& db = get_database();
  std::shared_ptr<domain::PropRepository> props = get_unified_prop_repository();
  std::shared_ptr<domain::PropEventRepository> events = get_prop_event_repository();
  std::vector<std::shared_ptr<application::props::PropExtractor>> extractors = {
      std::make_shared<application::props::PatternExtractor>()};
  try {
    auto characters = get_unified_character_repository();
    auto resolver = std::make_shared<application::manuscript::EntityResolver>(
        [characters](const std::string& novel_id) {
          std::vector<application::manuscript::ResolvableEntity> found;
          for (const auto& character : characters->list_by_novel(novel_id)) {
            found.push_back({character.id.value(), character.name, {}});
          }
          return found;
        },
        [props](const std::string& novel_id) {
          std::vector<application::manuscript::ResolvableEntity> found;
          for (const auto& prop : props->list_by_novel(novel_id)) {
            found.push_back({prop.id.value(), prop.name, prop.aliases});
          }
          return found;
        });
    // One memo for the process: syncers are built per run, what the model was
    // already asked about a chapter outlives them.
    static const auto memo = std::make_shared<application::props::PropExtractionMemo>();
    extractors.push_back(std::make_shared<application::props::LlmExtractor>(get_llm_service(), resolver, memo));
  } catch (const std::exception& error) {
    static auto log = logging::get_logger("interfaces.providers");
    VLOG_WARN(log, "LlmExtractor 不可用，仅按正文标记同步道具: {}", vellumor::text::error_text(error));
  }
  std::vector<std::shared_ptr<application::props::PropEventHandler>> handlers = {
      std::make_shared<application::props::NarrativePropEventHandler>(get_narrative_event_repository()),
      std::make_shared<application::props::TriplePropEventHandler>(db)};
  return std::make_shared<application::props::PropLifecycleSyncer>(std::move(props), std::move(events),
                                                                    std::move(extractors), std::move(handlers));
}

std::shared_ptr<application::props::PropLifecycleSyncer> get_prop_lifecycle_syncer_safe() {
  try {
    return get_prop_lifecycle_syncer();
  } catch (const std::exception& error) {
    static auto log = logging::get_logger("interfaces.providers");
    VLOG_WARN(log, "PropLifecycleSyncer 初始化失败（非致命）: {}", vellumor::text::error_text(error));
    return nullptr;
  }
}

std::shared_ptr<application::props::PropContextBuilder> get_unified_prop_context_builder() {
  return std::make_shared<application::props::PropContextBuilder>(get_unified_prop_repository(),
                                                                   get_prop_event_repository());
}

}  // namespace vellumor::interfaces::providers
