#pragma once

#include <memory>

namespace vellumor::application {
class ContinuousPlanningService;
class StoryStructureService;
}  // namespace vellumor::application

namespace vellumor::interfaces {

// The collaborators of one structure request, built fresh over the process's
// database handle, model service, prompt gateway and installed ports (the
// bible and the renumber coordinator, each absent until its subsystem
// installs it). Belongs to the request's thread.
class StructureScope {
 public:
  // Opens the process's database on first use (throws what opening throws).
  StructureScope();
  ~StructureScope();
  StructureScope(const StructureScope&) = delete;
  StructureScope& operator=(const StructureScope&) = delete;

  application::StoryStructureService& service();
  application::ContinuousPlanningService& planning();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vellumor::interfaces
