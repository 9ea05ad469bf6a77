/*
 * Builds the scene writing and prop tracking services from the process's stores and model service,
 * and decides which manuscript module callers get. That choice hangs on one atomic pointer, which
 * ProcessServicesInUse sets and clears and manuscript() reads on every call. The builders fetch
 * collaborators through the other providers and pass on shared ownership, so a built service
 * outlives the builder's locals. Vector retrieval and the model-based prop extractor are built
 * inside try blocks and dropped with a warning on failure; other failures reach the caller, except
 * through get_prop_lifecycle_syncer_safe.
 */
#include "interfaces/container/providers/manuscript_providers.h"

#include <atomic>
#include <set>

#include "application/manuscript/entity_resolver.h"
#include "application/ports/generation_services.h"
#include "application/props/prop_context_builder.h"
#include "application/props/prop_event_handlers.h"
#include "application/props/prop_extraction_memo.h"
#include "application/props/prop_extractors.h"
#include "application/props/prop_lifecycle_syncer.h"
#include "application/scenes/scene_generation.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_scene_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_prop_repositories.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"
#include "interfaces/composition/backend_services.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

namespace {

// Borrowed, never deleted here. Null means no composed services are in use, and manuscript() then
// turns to its fallback.
std::atomic<const BackendServices*> g_process_services{nullptr};

}  // namespace

// The pointer is read anew on each call, so the answer can change when a ProcessServicesInUse
// begins or ends. A reference taken earlier still points into the services it came from; ask again
// instead of storing it across that change.
ManuscriptModule& manuscript() {
  if (const BackendServices* services = g_process_services.load(std::memory_order_acquire)) {
    return services->manuscript();
  }
  // Lives as long as the process: subsystems not composed yet keep what
  // they are given.
  static BackendServices* const fallback = new BackendServices(get_database(), nullptr);
  return fallback->manuscript();
}

// The release store pairs with the acquire load in manuscript(): a thread that sees the pointer
// also sees the services fully built.
ProcessServicesInUse::ProcessServicesInUse(const BackendServices& services) {
  g_process_services.store(&services, std::memory_order_release);
}

// Clears the pointer and does not bring back an earlier one. With two of these objects alive, the
// end of either leaves manuscript() on the fallback, so keep one at a time.
ProcessServicesInUse::~ProcessServicesInUse() {
  g_process_services.store(nullptr, std::memory_order_release);
}

std::shared_ptr<application::scenes::SceneGenerationService> get_scene_generation_service() {
  log_model_notice("scene generation");
  // The chapter engine's scene director reads the scene's outline; its
  // failures reach the scene generation, as the director type says.
  application::scenes::SceneDirector director;
  // Without a director service the function object stays empty and is passed on that way.
  // Otherwise the lambda holds its own share of the service, which lives as long as the scene
  // writer keeps the director.
  if (auto service = get_scene_director_service()) {
    director = [service](int chapter_number, const std::string& outline) {
      const auto analysis = service->analyze(chapter_number, outline);
      return application::scenes::SceneAnalysis{analysis.characters, analysis.locations,
                                                analysis.emotional_state};
    };
  } else {
    static auto log = logging::get_logger("interfaces.providers");
    VLOG_WARN(log, "场景导演不可用，场景生成使用空分析");
  }
  // Both are declared outside the try so that a failure leaves null pointers and not a failed
  // build. If the store is built and the embedding service then throws, the first stays set and
  // the second stays null.
  std::shared_ptr<domain::VectorStore> vectors;
  std::shared_ptr<domain::EmbeddingService> embeddings;
  try {
    vectors = get_vector_store();
    embeddings = get_embedding_service();
  } catch (const std::exception& error) {
    static auto log = logging::get_logger("interfaces.providers");
    VLOG_WARN(log, "场景向量检索不可用: {}", vellumor::text::error_text(error));
  }
  // The model service is fetched outside the try: if it throws, no scene writer is built.
  return std::make_shared<application::scenes::SceneGenerationService>(
      get_llm_service(), std::move(director), std::move(vectors), std::move(embeddings));
}

std::shared_ptr<application::scenes::SceneGenerationContextProvider>
get_scene_generation_context_provider() {
  // The scenes read the bible straight from its store.
  return std::make_shared<application::scenes::SceneGenerationContextProvider>(
      get_chapter_scene_repository(), get_chapter_repository(), get_bible_repository());
}

std::shared_ptr<application::props::PropLifecycleSyncer> get_prop_lifecycle_syncer() {
  auto& db = get_database();
  std::shared_ptr<domain::PropRepository> props = get_unified_prop_repository();
  std::shared_ptr<domain::PropEventRepository> events = get_prop_event_repository();
  // The pattern extractor is in the list before the try begins, so it remains when the model part
  // fails.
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
    // The push is the last step of the try: an exception before it leaves the list with the
    // pattern extractor alone, never with a half-built entry.
    extractors.push_back(
        std::make_shared<application::props::LlmExtractor>(get_llm_service(), resolver, memo));
  } catch (const std::exception& error) {
    static auto log = logging::get_logger("interfaces.providers");
    VLOG_WARN(log, "LlmExtractor 不可用，仅按正文标记同步道具: {}",
              vellumor::text::error_text(error));
  }
  std::vector<std::shared_ptr<application::props::PropEventHandler>> handlers = {
      std::make_shared<application::props::NarrativePropEventHandler>(
          get_narrative_event_repository()),
      std::make_shared<application::props::TriplePropEventHandler>(db)};
  // Moving props here does not starve the resolver, whose callback copied the shared pointer
  // earlier.
  return std::make_shared<application::props::PropLifecycleSyncer>(
      std::move(props), std::move(events), std::move(extractors), std::move(handlers));
}

std::shared_ptr<application::props::PropLifecycleSyncer> get_prop_lifecycle_syncer_safe() {
  try {
    return get_prop_lifecycle_syncer();
  } catch (const std::exception& error) {
    static auto log = logging::get_logger("interfaces.providers");
    VLOG_WARN(log, "PropLifecycleSyncer 初始化失败（非致命）: {}",
              vellumor::text::error_text(error));
    return nullptr;
  }
}

std::shared_ptr<application::props::PropContextBuilder> get_unified_prop_context_builder() {
  return std::make_shared<application::props::PropContextBuilder>(get_unified_prop_repository(),
                                                                  get_prop_event_repository());
}

}  // namespace vellumor::interfaces::providers
