#pragma once

#include <memory>
#include <string>

namespace vellumor::application::chapter_craft {

// The emotional contract of one beat: what the scene wants, what stands in the
// way and what must change. Cards are shared between the beats that list them
// (a merged beat holds the cards of its parts), so a card is identified by the
// object, not by its texts: hand them around as `EmotionBeatCardPtr`.
struct EmotionBeatCard {
  std::string goal;
  std::string obstacle;
  std::string active_action;
  std::string delta;
  std::string emotion_gap;
  std::string hook_delta;
  std::string sensory_anchor;
  std::string forbidden_drift;
  // Not part of the eight card texts: the beat contracts serialise only those.
  std::string function = "action";  // dramatic function or focus of the beat
  int target_words = 600;           // planned length in characters
};

using EmotionBeatCardPtr = std::shared_ptr<const EmotionBeatCard>;

}  // namespace vellumor::application::chapter_craft
