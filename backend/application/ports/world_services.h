#pragma once

// The story bible and worldbuilding subsystem's services.
namespace vellumor::application::ports {

// A novel's story bible: characters, locations, style notes.
class BibleService {
 public:
  virtual ~BibleService() = default;
};

// The five-dimension worldbuilding of a novel.
class WorldbuildingService {
 public:
  virtual ~WorldbuildingService() = default;
};

// Staged model generation of a novel's story bible.
class AutoBibleGenerator {
 public:
  virtual ~AutoBibleGenerator() = default;
};

}  // namespace vellumor::application::ports
