#pragma once

// The story bible and worldbuilding subsystem's services.
namespace vellumor::application::ports {

// The five-dimension worldbuilding of a novel.
class WorldbuildingService {
 public:
  virtual ~WorldbuildingService() = default;
};

}  // namespace vellumor::application::ports
