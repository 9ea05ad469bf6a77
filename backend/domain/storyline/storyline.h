#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/shared/base_entity.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

enum class StorylineType {
  kMainPlot,
  kRomance,
  kRevenge,
  kMystery,
  kGrowth,
  kPolitical,
  kAdventure,
  kFamily,
  kFriendship
};
enum class StorylineStatus { kActive, kCompleted, kAbandoned };
// Main line, side line, hidden ("dark") line.
enum class StorylineRole { kMain, kSub, kDark };

// "main_plot", "romance", ...; "active", ...; "main", "sub", "dark".
std::string_view to_text(StorylineType type);
std::string_view to_text(StorylineStatus status);
std::string_view to_text(StorylineRole role);
// Each throws std::invalid_argument for a text that is no member.
StorylineType storyline_type_from_text(std::string_view text);
StorylineStatus storyline_status_from_text(std::string_view text);
StorylineRole storyline_role_from_text(std::string_view text);

// One step of a storyline, reached in order. Immutable.
class StorylineMilestone {
 public:
  // Throws std::invalid_argument (in Chinese) for a negative order, a chapter
  // below 1, or an end before the start.
  StorylineMilestone(int order, std::string title, std::string description,
                     int target_chapter_start, int target_chapter_end,
                     std::vector<std::string> prerequisites = {},
                     std::vector<std::string> triggers = {});

  int order() const { return order_; }
  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }
  int target_chapter_start() const { return target_chapter_start_; }
  int target_chapter_end() const { return target_chapter_end_; }
  const std::vector<std::string>& prerequisites() const { return prerequisites_; }
  const std::vector<std::string>& triggers() const { return triggers_; }

  bool operator==(const StorylineMilestone&) const = default;

 private:
  int order_;
  std::string title_;
  std::string description_;
  int target_chapter_start_;
  int target_chapter_end_;
  std::vector<std::string> prerequisites_;
  std::vector<std::string> triggers_;
};

// One thread of a novel's plot. Fields are plain: other layers assign status,
// progress and the milestone index directly. Completion of milestones is the
// index alone, strictly one after the other.
class Storyline : public BaseEntity {
 public:
  Storyline(std::string id, NovelId novel_id, StorylineType storyline_type, StorylineStatus status,
            int estimated_chapter_start, int estimated_chapter_end,
            std::vector<StorylineMilestone> milestones = {}, int current_milestone_index = 0);

  void update_progress(int chapter_number, std::string summary);
  void add_milestone(StorylineMilestone milestone);
  // The milestones from the current index on.
  std::vector<StorylineMilestone> get_pending_milestones() const;
  // Throws std::invalid_argument (in Chinese) when no milestone has the
  // order, when an earlier milestone is still open, or when all are done.
  void complete_milestone(int order);
  std::optional<StorylineMilestone> get_current_milestone() const;
  // An estimated end past the book's last chapter comes back to it, never
  // before the storyline's start: a storyline the system estimates does not
  // run past the book. 0 (a book of unknown length) bounds nothing.
  void keep_within_book(int last_chapter);

  NovelId novel_id;
  StorylineType storyline_type;
  StorylineStatus status;
  int estimated_chapter_start;
  int estimated_chapter_end;
  std::vector<StorylineMilestone> milestones;
  int current_milestone_index;
  std::string name;
  std::string description;
  int last_active_chapter = 0;
  std::string progress_summary;
  StorylineRole role = StorylineRole::kMain;
  std::optional<std::string> parent_id;
  double chapter_weight = 1.0;
};

}  // namespace vellumor::domain
