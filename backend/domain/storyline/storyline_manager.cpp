/*
 * Creates storylines, completes their milestones and renders their state as text, with the
 * repository as the one place where state is kept. Calls that take an id go through load(), which
 * fetches the storyline afresh and throws when there is none. Changes follow the order load,
 * change, save, since the manager works on its own Storyline object. context_of() needs no
 * repository and can render a storyline the caller already holds.
 */
#include "domain/storyline/storyline_manager.h"

#include <stdexcept>
#include <utility>

#include "common/ids/ids.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {
namespace {

// The separator depends on the text so far, not on the position: {"", "a"} gives "a", while {"a",
// "", "b"} gives "a, , b".
std::string joined_items(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

StorylineManager::StorylineManager(StorylineRepository& repository) : repository_(repository) {}

Storyline StorylineManager::create_storyline(const NovelId& novel_id, StorylineType storyline_type,
                                             int estimated_chapter_start, int estimated_chapter_end,
                                             std::string name, std::string description,
                                             StorylineRole role,
                                             std::optional<std::string> parent_id,
                                             double chapter_weight) {
  Storyline storyline(ids::uuid4(), novel_id, storyline_type, StorylineStatus::kActive,
                      estimated_chapter_start, estimated_chapter_end);
  // The remaining fields must be set before save(), or the stored storyline would differ from the
  // returned one.
  storyline.name = std::move(name);
  storyline.description = std::move(description);
  storyline.role = role;
  storyline.parent_id = std::move(parent_id);
  storyline.chapter_weight = chapter_weight;
  repository_.save(storyline);
  return storyline;
}

// Turns the repository's empty result into an exception, so callers can use the storyline without
// a check. The message asks the user to refresh the storyline list and try again.
Storyline StorylineManager::load(std::string_view storyline_id) {
  auto storyline = repository_.get_by_id(storyline_id);
  if (!storyline)
    throw vellumor::text::InvalidArgument("故事线“" + std::string(storyline_id) +
                                          "”不存在，请刷新故事线列表后再试");
  return std::move(*storyline);
}

std::vector<StorylineMilestone> StorylineManager::get_pending_milestones(
    std::string_view storyline_id) {
  return load(storyline_id).get_pending_milestones();
}

void StorylineManager::complete_milestone(std::string_view storyline_id, int milestone_order) {
  Storyline storyline = load(storyline_id);
  // Changes the local object; the save below is what makes it last. If this call throws, nothing
  // is saved.
  storyline.complete_milestone(milestone_order);
  repository_.save(storyline);
}

std::string StorylineManager::get_storyline_context(std::string_view storyline_id) {
  return context_of(load(storyline_id));
}

std::string StorylineManager::context_of(const Storyline& storyline) {
  std::string text = "Storyline Type: " + std::string(to_text(storyline.storyline_type)) + "\n";
  text += "Status: " + std::string(to_text(storyline.status)) + "\n";
  text += "Estimated Chapters: " + std::to_string(storyline.estimated_chapter_start) + "-" +
          std::to_string(storyline.estimated_chapter_end) + "\n";
  const auto current = storyline.get_current_milestone();
  // The text so far ends with a newline, so the leading one here and in the milestone branch
  // leaves a blank line after the header.
  if (!current) return text + "\nNo current milestone";
  text += "\nCurrent Milestone: " + current->title() + "\n";
  text += "Description: " + current->description() + "\n";
  text += "Target Chapters: " + std::to_string(current->target_chapter_start()) + "-" +
          std::to_string(current->target_chapter_end());
  // Optional lines bring their own leading newline, so the text ends without one whichever of them
  // are present.
  if (!current->prerequisites().empty())
    text += "\nPrerequisites: " + joined_items(current->prerequisites());
  if (!current->triggers().empty()) text += "\nTriggers: " + joined_items(current->triggers());
  return text;
}

}  // namespace vellumor::domain
