#pragma once

// The autopilot subsystem's services.
namespace vellumor::application::ports {

// Plans, writes, checks and stores chapters for the autopilot.
class AutoNovelGenerationWorkflow {
 public:
  virtual ~AutoNovelGenerationWorkflow() = default;
};

}  // namespace vellumor::application::ports
