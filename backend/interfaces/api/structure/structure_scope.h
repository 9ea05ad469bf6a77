#pragma once

#include <memory>

namespace vellumor::application {
class ContinuousPlanningService;
class StoryStructureService;
}  // namespace vellumor::application

namespace vellumor::interfaces {

// The collaborators of one structure request, built fresh over the process's
// database handle, model service, prompt gateway, the installed bible port
// (absent until its subsystem installs it) and the manuscript module's
// renumbering of side data. Belongs to the request's thread.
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
