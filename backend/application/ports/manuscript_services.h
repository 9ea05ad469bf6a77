#pragma once

// The novels-and-manuscript subsystem's services still to come: scene
// generation and the prop lifecycle.
namespace vellumor::application::ports {

// Writes a chapter scene by scene.
class SceneGenerationService {
 public:
  virtual ~SceneGenerationService() = default;
};

// The context of one scene's generation.
class SceneGenerationContextProvider {
 public:
  virtual ~SceneGenerationContextProvider() = default;
};

// Finds prop events in saved prose and applies them to the prop stores.
class PropLifecycleSyncer {
 public:
  virtual ~PropLifecycleSyncer() = default;
};

// The prop-state block of a prompt context.
class PropContextBuilder {
 public:
  virtual ~PropContextBuilder() = default;
};

}  // namespace vellumor::application::ports
