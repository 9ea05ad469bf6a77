/*
 * Checks a chapter's scene plan and answers questions about it. A Scene tests its own fields while
 * being built, but the BeatSheet constructor takes its list as given, even empty or out of order.
 * The rule that each order_index equals the scene's position therefore holds only once validate()
 * has returned. Lookup goes by position in the vector and agrees with order_index only on such a
 * sheet.
 */
#include "domain/beats/beat_sheet.h"

#include <stdexcept>
#include <utility>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {

Scene::Scene(std::string title, std::string goal, std::string pov_character,
             std::optional<std::string> location, std::optional<std::string> tone,
             int estimated_words, int order_index, std::optional<std::string> transition_from_prev)
    : title(std::move(title)),
      goal(std::move(goal)),
      pov_character(std::move(pov_character)),
      location(std::move(location)),
      tone(std::move(tone)),
      estimated_words(estimated_words),
      order_index(order_index),
      transition_from_prev(std::move(transition_from_prev)) {
  // The parameters share the members' names and have already been moved from, so this-> is needed
  // to test the stored text.
  if (text::is_blank(this->title))
    throw vellumor::text::InvalidArgument("场景标题不能为空，请为每个场景写上标题");
  if (text::is_blank(this->goal))
    throw vellumor::text::InvalidArgument("场景目标不能为空，请写明这一场要达成什么");
  if (text::is_blank(this->pov_character))
    throw vellumor::text::InvalidArgument("场景的视角人物不能为空，请写明由谁的视角讲述");
  if (estimated_words <= 0)
    throw vellumor::text::InvalidArgument("场景预计字数须大于 0，请填一个正数");
  if (order_index < 0) throw vellumor::text::InvalidArgument("场景序号不能为负数，请从 0 起编号");
}

BeatSheet::BeatSheet(std::string id, std::string chapter_id, std::vector<Scene> scenes)
    : BaseEntity(std::move(id)), chapter_id(std::move(chapter_id)), scenes(std::move(scenes)) {}

int BeatSheet::get_total_estimated_words() const {
  int total = 0;
  for (const auto& scene : scenes) total += scene.estimated_words;
  return total;
}

const Scene& BeatSheet::get_scene_by_index(int index) const {
  // With three scenes, 0 to 2 pass and 3 throws. The reference returned below points into scenes
  // and goes stale when that vector changes.
  if (index < 0 || static_cast<std::size_t>(index) >= scenes.size()) {
    throw vellumor::text::OutOfRange("Scene index " + std::to_string(index) + " out of range");
  }
  return scenes[static_cast<std::size_t>(index)];
}

bool BeatSheet::validate() const {
  if (scenes.empty())
    throw vellumor::text::InvalidArgument("Beat sheet must have at least one scene");
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // Numbering must start at 0 without gaps or repeats: indices 0, 2 fail at i = 1 with "expected
    // 1, got 2".
    if (scenes[i].order_index != static_cast<int>(i)) {
      throw vellumor::text::InvalidArgument("Scene order mismatch: expected " + std::to_string(i) +
                                            ", got " + std::to_string(scenes[i].order_index));
    }
  }
  return true;
}

}  // namespace vellumor::domain
