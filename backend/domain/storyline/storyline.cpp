/*
 * Holds the rules of a storyline and its milestones, and maps its enums to and from text.
 * Milestones are checked when built, while a storyline takes its fields as given. Progress through
 * the milestones is one index into the list: entries before it are done, the one at it is current,
 * and completing that one moves the index on. The methods that read the list therefore test the
 * index first, since other code may assign it directly.
 */
#include "domain/storyline/storyline.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/text/whole_message.h"
#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

// The same table serves writing and reading, so a new enum member needs its row here to have a
// text in both directions.
constexpr EnumText<StorylineType> kTypes[] = {
    {StorylineType::kMainPlot, "main_plot"},    {StorylineType::kRomance, "romance"},
    {StorylineType::kRevenge, "revenge"},       {StorylineType::kMystery, "mystery"},
    {StorylineType::kGrowth, "growth"},         {StorylineType::kPolitical, "political"},
    {StorylineType::kAdventure, "adventure"},   {StorylineType::kFamily, "family"},
    {StorylineType::kFriendship, "friendship"},
};
constexpr EnumText<StorylineStatus> kStorylineStatuses[] = {
    {StorylineStatus::kActive, "active"},
    {StorylineStatus::kCompleted, "completed"},
    {StorylineStatus::kAbandoned, "abandoned"},
};
constexpr EnumText<StorylineRole> kRoles[] = {
    {StorylineRole::kMain, "main"},
    {StorylineRole::kSub, "sub"},
    {StorylineRole::kDark, "dark"},
};

}  // namespace

std::string_view to_text(StorylineType type) { return enum_to_text(kTypes, type); }
std::string_view to_text(StorylineStatus status) {
  return enum_to_text(kStorylineStatuses, status);
}
std::string_view to_text(StorylineRole role) { return enum_to_text(kRoles, role); }
StorylineType storyline_type_from_text(std::string_view text) {
  return enum_from_text(kTypes, text, "StorylineType");
}
StorylineStatus storyline_status_from_text(std::string_view text) {
  return enum_from_text(kStorylineStatuses, text, "StorylineStatus");
}
StorylineRole storyline_role_from_text(std::string_view text) {
  return enum_from_text(kRoles, text, "StorylineRole");
}

StorylineMilestone::StorylineMilestone(int order, std::string title, std::string description,
                                       int target_chapter_start, int target_chapter_end,
                                       std::vector<std::string> prerequisites,
                                       std::vector<std::string> triggers)
    : order_(order),
      title_(std::move(title)),
      description_(std::move(description)),
      target_chapter_start_(target_chapter_start),
      target_chapter_end_(target_chapter_end),
      prerequisites_(std::move(prerequisites)),
      triggers_(std::move(triggers)) {
  if (order_ < 0)
    throw vellumor::text::InvalidArgument("里程碑的顺序不能是负数，请填写 0 或更大的顺序");
  // Both ends are tested against 1 before they are compared with each other, so 0 to 0 reports the
  // chapter number, not the range. A range of one chapter, such as 5 to 5, is accepted.
  if (target_chapter_start_ < 1 || target_chapter_end_ < 1) {
    throw vellumor::text::InvalidArgument("里程碑的章节号须从第 1 章起，请填写不小于 1 的章节号");
  }
  if (target_chapter_end_ < target_chapter_start_) {
    throw vellumor::text::InvalidArgument("里程碑的结束章节不能早于开始章节，请调整章节范围");
  }
}

// No range is checked here, neither the chapters nor the index. Fields without a parameter, such
// as role and chapter_weight, start from the defaults in the class.
Storyline::Storyline(std::string id, NovelId novel_id, StorylineType storyline_type,
                     StorylineStatus status, int estimated_chapter_start, int estimated_chapter_end,
                     std::vector<StorylineMilestone> milestones, int current_milestone_index)
    : BaseEntity(std::move(id)),
      novel_id(std::move(novel_id)),
      storyline_type(storyline_type),
      status(status),
      estimated_chapter_start(estimated_chapter_start),
      estimated_chapter_end(estimated_chapter_end),
      milestones(std::move(milestones)),
      current_milestone_index(current_milestone_index) {}

// Replaces the earlier summary. The chapter is not compared with the previous one, so an update
// for an earlier chapter moves last_active_chapter back.
void Storyline::update_progress(int chapter_number, std::string summary) {
  last_active_chapter = chapter_number;
  progress_summary = std::move(summary);
}

void Storyline::keep_within_book(int last_chapter) {
  if (last_chapter < 1 || estimated_chapter_end <= last_chapter) return;
  // For a line estimated from 10 to 50, a book of 30 chapters gives an end of 30; a book of 5
  // gives 10, the line's own start.
  estimated_chapter_end = std::max(estimated_chapter_start, last_chapter);
}

// Goes to the end of the list whatever its order value, and list position decides the sequence.
// When all milestones were done, the new one becomes the current one.
void Storyline::add_milestone(StorylineMilestone milestone) {
  milestones.push_back(std::move(milestone));
}

std::vector<StorylineMilestone> Storyline::get_pending_milestones() const {
  // Must come before the cast below, which would turn a negative index into a huge one and give an
  // empty list instead of the whole.
  if (current_milestone_index < 0) return milestones;
  if (static_cast<std::size_t>(current_milestone_index) >= milestones.size()) return {};
  // With three milestones and index 1 this copies the last two; changing the result does not touch
  // the storyline.
  return {milestones.begin() + current_milestone_index, milestones.end()};
}

// `order` is the milestone's own number, not its place in the list, so it is first translated into
// a position. The checks come before the one change at the end, so a throw leaves the storyline as
// it was.
void Storyline::complete_milestone(int order) {
  std::size_t position = 0;
  while (position < milestones.size() && milestones[position].order() != order) ++position;
  if (position == milestones.size()) {
    throw vellumor::text::InvalidArgument("没有顺序为 " + std::to_string(order) +
                                          " 的里程碑，请刷新故事线后再试");
  }
  // Fetched before the comparison below because that error message reads the current milestone's
  // order and needs one to exist.
  const auto current = get_current_milestone();
  if (!current) {
    throw vellumor::text::InvalidArgument("里程碑 " + std::to_string(order) +
                                          " 无法完成：这条故事线的里程碑已全部完成");
  }
  // With orders 10, 20, 30 and index 1, only 20 is at the current position; asking for 30 throws
  // and names 20 as the one to complete first.
  if (static_cast<int>(position) != current_milestone_index) {
    throw vellumor::text::InvalidArgument("里程碑 " + std::to_string(order) +
                                          " 还不能完成：请先完成里程碑 " +
                                          std::to_string(current->order()));
  }
  // Only the index moves: status stays as it is even after the last milestone, so the caller must
  // set it.
  ++current_milestone_index;
}

// Returns a copy, or nullopt when the index lies outside the list, as it does once all are done or
// when there are no milestones.
std::optional<StorylineMilestone> Storyline::get_current_milestone() const {
  if (current_milestone_index < 0 ||
      static_cast<std::size_t>(current_milestone_index) >= milestones.size()) {
    return std::nullopt;
  }
  return milestones[current_milestone_index];
}

}  // namespace vellumor::domain
