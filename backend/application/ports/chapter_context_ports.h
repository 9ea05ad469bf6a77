#pragma once

#include <optional>
#include <string>

namespace vellumor::domain {
class Novel;
}

// What the chapter context reads from the narrative sync and the after-chapter
// analysis. The container gives both to the context builder; a builder made
// without them leaves the promise slot and the bridge line empty.
namespace vellumor::application::ports {

// The narrative promise block of a novel for one chapter.
class NarrativePromiseBlock {
 public:
  virtual ~NarrativePromiseBlock() = default;
  // "" when nothing is promised. May throw (the slot logs and stays empty).
  virtual std::string build(const domain::Novel& novel, int chapter_number) = 0;
};

// What the previous chapter left for the next one to pick up.
struct ChapterBridgeFields {
  std::string suspense_hook;
  std::string emotional_residue;
  std::string scene_state;
  std::string unfinished_actions;
};

// The bridge stored after a chapter was written.
class ChapterBridgeReader {
 public:
  virtual ~ChapterBridgeReader() = default;
  // The bridge chapter `chapter_number` leaves; nullopt when none is stored.
  virtual std::optional<ChapterBridgeFields> bridge_after(const std::string& novel_id,
                                                          int chapter_number) = 0;
};

}  // namespace vellumor::application::ports
