#pragma once

#include <optional>
#include <string>

#include "domain/structure/story_node.h"

// The story planning subsystem's services.
namespace vellumor::application::ports {

// A chapter's seven-section execution plan, made right before the chapter is
// written.
class ChapterPreplanner {
 public:
  virtual ~ChapterPreplanner() = default;
  // The chapter's plan text; an outline that already is a plan comes back as
  // it is. Throws the pre-planning's errors; nothing is stored then.
  virtual std::string ensure_execution_plan(const std::string& novel_id, int chapter_number,
                                            std::optional<domain::StoryNode> chapter_node,
                                            const std::string& current_outline,
                                            std::optional<int> target_words) = 0;
};

}  // namespace vellumor::application::ports
