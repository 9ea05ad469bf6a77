#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dtos/scene_director_dtos.h"
#include "application/chapter_craft/services/beat.h"

namespace vellumor::domain {
class BeatSheet;
}
namespace vellumor::application::chapter_craft {
struct BeatBridge;
struct ChapterExecutionPlan;
}  // namespace vellumor::application::chapter_craft

// The chapter generation engine's services, as their callers see them.
namespace vellumor::application::ports {

// The three layers of a chapter's context: T0 and T1 slots, the T2 slots with
// the bible slice, the T3 slots; token counts per layer and the allocation's
// total (without the bible slice).
struct StructuredContext {
  std::string layer1_text;
  std::string layer2_text;
  std::string layer3_text;
  int layer1 = 0;
  int layer2 = 0;
  int layer3 = 0;
  int total = 0;
};

// What magnify_outline_to_beats starts from. The scene director binds beat
// locations only as an analysis record with a transition graph.
struct MagnifyRequest {
  int chapter_number = 1;
  std::string outline;
  int target_chapter_words = 2500;
  const domain::BeatSheet* beat_sheet = nullptr;                        // may be null
  const chapter_craft::ChapterExecutionPlan* execution_plan = nullptr;  // may be null
  std::variant<std::monostate, chapter_craft::SceneDirectorAnalysis, nlohmann::ordered_json>
      scene_director;
};

// The token-budgeted context of a chapter prompt and the beats of a chapter.
// Every call allocates anew; implementations may be used from any thread.
class ContextBuilder {
 public:
  virtual ~ContextBuilder() = default;

  // The final text of one allocation with `max_tokens` as the budget.
  // `scene_director` is an analysis map or nullopt. Throws the allocation's
  // errors.
  virtual std::string build_context(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      int max_tokens = 35000,
      const std::optional<nlohmann::ordered_json>& scene_director = std::nullopt) = 0;
  virtual StructuredContext build_structured_context(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      int max_tokens = 35000,
      const std::optional<nlohmann::ordered_json>& scene_director = std::nullopt) = 0;
  // The characters' voice and habit anchors; errors reach the caller.
  virtual std::string build_voice_anchor_system_section(const std::string& novel_id) = 0;
  // At most 12 beats, each with a card and its rendered block. Throws the
  // plan builder's errors.
  virtual std::vector<chapter_craft::Beat> magnify_outline_to_beats(
      const MagnifyRequest& request) = 0;
  // The beat's prompt; `beat_index` counts from 0; `bridge` may be null.
  virtual std::string build_beat_prompt(const chapter_craft::Beat& beat, int beat_index,
                                        int total_beats,
                                        const chapter_craft::BeatBridge* bridge = nullptr) = 0;
  virtual int estimate_tokens(std::string_view text) const = 0;
};

// Reads a chapter or scene outline with the model.
class SceneDirectorService {
 public:
  virtual ~SceneDirectorService() = default;
  // Throws when the prompt node is missing or the model fails; an unreadable
  // reply is an empty analysis.
  virtual chapter_craft::SceneDirectorAnalysis analyze(int chapter_number,
                                                       const std::string& outline) = 0;
};

}  // namespace vellumor::application::ports
