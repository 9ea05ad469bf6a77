#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/storyline/storyline_repository.h"

namespace vellumor::domain {

// Creates storylines, completes their milestones and renders one storyline's
// state for prompts. Made per use; holds only its repository.
class StorylineManager {
 public:
  // `repository` must outlive the manager.
  explicit StorylineManager(StorylineRepository& repository);

  StorylineRepository& repository() { return repository_; }

  // A new ACTIVE storyline with a random UUID id, saved before it is returned.
  Storyline create_storyline(const NovelId& novel_id, StorylineType storyline_type,
                             int estimated_chapter_start, int estimated_chapter_end,
                             std::string name = "", std::string description = "",
                             StorylineRole role = StorylineRole::kMain,
                             std::optional<std::string> parent_id = std::nullopt,
                             double chapter_weight = 1.0);

  // Each throws std::invalid_argument (in Chinese, naming the id) when no
  // storyline has the id; nothing is saved then.
  std::vector<StorylineMilestone> get_pending_milestones(std::string_view storyline_id);
  void complete_milestone(std::string_view storyline_id, int milestone_order);
  std::string get_storyline_context(std::string_view storyline_id);

  // The context text of `storyline`: type, status, estimated chapters and the
  // current milestone (or "No current milestone").
  static std::string context_of(const Storyline& storyline);

 private:
  Storyline load(std::string_view storyline_id);

  StorylineRepository& repository_;
};

}  // namespace vellumor::domain
