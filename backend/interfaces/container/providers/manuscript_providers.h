#pragma once

#include <memory>

// The novel and chapter use cases, and the manuscript services still to
// come (scene generation, the prop lifecycle). Each call builds a new object
// unless said otherwise.
namespace vellumor::persistence {
class SqliteNovelRepository;
}
namespace vellumor::application {
class ChapterRenumberCoordinator;
class ChapterService;
class NovelService;
namespace ports {
class PropContextBuilder;
class PropLifecycleSyncer;
class SceneGenerationContextProvider;
class SceneGenerationService;
}  // namespace ports
}  // namespace vellumor::application

namespace vellumor::interfaces::providers {

// The novel use cases over the novel, chapter and story node stores and the
// installed manuscript ports. `novels` lets a caller keep the novel store it
// reads the corruption notice from; null takes a new one.
std::shared_ptr<application::NovelService> get_novel_service(
    std::shared_ptr<persistence::SqliteNovelRepository> novels = nullptr);

// The coordinator that shifts chapter numbers held in side data after a
// chapter delete, as the narrative-state subsystem installs it; null (with a
// warning) until then, and chapter deletes leave side data unshifted.
std::shared_ptr<application::ChapterRenumberCoordinator> get_chapter_renumber_coordinator();

// The chapter use cases over the chapter and novel stores, the review store
// and the renumber coordinator.
std::shared_ptr<application::ChapterService> get_chapter_service();

// Later manuscript services; null with a warning until they are built.
std::shared_ptr<application::ports::SceneGenerationService> get_scene_generation_service();
std::shared_ptr<application::ports::SceneGenerationContextProvider> get_scene_generation_context_provider();
std::shared_ptr<application::ports::PropLifecycleSyncer> get_prop_lifecycle_syncer();
// get_prop_lifecycle_syncer, or null after the warning
// "PropLifecycleSyncer 初始化失败（非致命）: …" when building it throws.
std::shared_ptr<application::ports::PropLifecycleSyncer> get_prop_lifecycle_syncer_safe();
std::shared_ptr<application::ports::PropContextBuilder> get_unified_prop_context_builder();

}  // namespace vellumor::interfaces::providers
