#pragma once

// The chapter generation engine's services.
namespace vellumor::application::ports {

// The token-budgeted context of a chapter prompt.
class ContextBuilder {
 public:
  virtual ~ContextBuilder() = default;
};

// Splits a chapter into directed scenes.
class SceneDirectorService {
 public:
  virtual ~SceneDirectorService() = default;
};

}  // namespace vellumor::application::ports
