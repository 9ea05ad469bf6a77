#pragma once

#include <memory>

// The manuscript module, scene generation and the prop lifecycle services.
// Each call builds a new object unless said otherwise.
namespace vellumor::interfaces {
class BackendServices;
class ManuscriptModule;
}  // namespace vellumor::interfaces
namespace vellumor::application {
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

// The process's manuscript module, for the subsystems not composed yet: the
// one the process composed and handed over (ProcessServicesInUse), else, in
// a process that composed none (a test), one composed on first use over the
// process's database with no ports.
ManuscriptModule& manuscript();

// Hands the process's composed services to manuscript() for the life of
// this object, which the services must outlive.
class ProcessServicesInUse {
 public:
  explicit ProcessServicesInUse(const BackendServices& services);
  ~ProcessServicesInUse();
  ProcessServicesInUse(const ProcessServicesInUse&) = delete;
  ProcessServicesInUse& operator=(const ProcessServicesInUse&) = delete;
};

// A new scene writer over the model service, the vector store and the
// embedding service (retrieval is skipped when either cannot be built) and
// the scene director.
std::shared_ptr<application::scenes::SceneGenerationService> get_scene_generation_service();
// A new context provider over the chapter scene, chapter and bible stores.
std::shared_ptr<application::scenes::SceneGenerationContextProvider>
get_scene_generation_context_provider();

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
