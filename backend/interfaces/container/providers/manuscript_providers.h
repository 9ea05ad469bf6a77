#pragma once

#include <memory>

// The novel and chapter use cases, scene generation and the prop lifecycle
// services. Each call builds a new object
// unless said otherwise.
namespace vellumor::persistence {
class SqliteNovelRepository;
}
namespace vellumor::application {
class ChapterRenumberCoordinator;
class ChapterService;
class NovelService;
namespace props {
class PropContextBuilder;
class PropLifecycleSyncer;
}  // namespace props
namespace scenes {
class SceneGenerationContextProvider;
class SceneGenerationService;
}  // namespace scenes
}  // namespace vellumor::application

namespace vellumor::interfaces::providers {

// The novel use cases over the novel, chapter and story node stores and the
// installed manuscript ports. `novels` lets a caller keep the novel store it
// reads the corruption notice from; null takes a new one.
std::shared_ptr<application::NovelService> get_novel_service(
    std::shared_ptr<persistence::SqliteNovelRepository> novels = nullptr);

// The coordinator that shifts chapter numbers held in side data after a
// chapter delete, as the application installs it at start; null (with a
// warning) in a container where nothing installed it, and chapter deletes
// then leave side data unshifted.
std::shared_ptr<application::ChapterRenumberCoordinator> get_chapter_renumber_coordinator();

// The chapter use cases over the chapter and novel stores, the review store
// and the renumber coordinator.
std::shared_ptr<application::ChapterService> get_chapter_service();

// A new scene writer over the model service, the vector store and the
// embedding service (retrieval is skipped when either cannot be built) and
// the scene director.
std::shared_ptr<application::scenes::SceneGenerationService> get_scene_generation_service();
// A new context provider over the chapter scene, chapter and bible stores.
std::shared_ptr<application::scenes::SceneGenerationContextProvider> get_scene_generation_context_provider();

// A new prop syncer over the unified prop and prop event stores: the pattern
// extractor, the model extractor (left out, with a warning, when the model
// service cannot be built) and the narrative-event and triple handlers.
std::shared_ptr<application::props::PropLifecycleSyncer> get_prop_lifecycle_syncer();
// get_prop_lifecycle_syncer, or null after the warning
// "PropLifecycleSyncer 初始化失败（非致命）: …" when building it throws.
std::shared_ptr<application::props::PropLifecycleSyncer> get_prop_lifecycle_syncer_safe();
// A new prop context builder over the unified prop and prop event stores.
std::shared_ptr<application::props::PropContextBuilder> get_unified_prop_context_builder();

}  // namespace vellumor::interfaces::providers
