#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/runtime/autopilot/stage_steps.h"

namespace vellumor::domain {
class Novel;
}
namespace vellumor::application::ports {
class AutoNovelGenerationWorkflow;
class ContextBuilder;
}  // namespace vellumor::application::ports
namespace vellumor::application::chapter_craft {
struct BeatBridge;
}

namespace vellumor::engine::autopilot {

class DaemonHost;

// One beat's (or a whole chapter's) prose call as the writer asks for it.
struct BeatProseRequest {
  int chapter_number = 0;
  std::string outline;
  std::string context;
  std::string beat_prompt;        // empty for a chapter written in one piece
  std::optional<int> beat_index;  // from 0
  std::optional<int> total_beats;
  std::optional<int> beat_words;  // the adjusted target
  int chapter_words = 0;          // the book's chapter length (0: unknown)
  std::string voice_anchors;
  std::string chapter_so_far;
  const nlohmann::ordered_json* bundle = nullptr;  // the workflow's bundle on its path, else null
};

// The beat writer's collaborators. Each may be empty; what it serves is then
// skipped as the comment says (a warning is logged once per pass where the
// chapter loses something).
struct LegacyWritingServices {
  // Context text, voice anchors, beats and beat prompts. Null: no beats, the
  // chapter is written in one piece with an empty context.
  std::shared_ptr<application::ports::ContextBuilder> context_builder;
  // A fresh chapter workflow per pass (bundle, chapter prompt, after-chapter
  // checks). Empty or answering null: the plain beat road.
  std::function<std::shared_ptr<application::ports::AutoNovelGenerationWorkflow>()> make_workflow;
  // The knowledge base's beat sections of the chapter. Empty: none.
  std::function<std::vector<std::string>(const std::string& novel_id, int chapter_number)>
      knowledge_beat_sections;
  // The seam score (0..1) and diagnosis between two beats; heuristic, no
  // model call. Empty: no check.
  std::function<std::pair<double, std::string>(const std::string& novel_id, int chapter_number,
                                               int beat_index, const std::string& prior_text,
                                               const std::string& new_text)>
      beat_continuity;
  // The chain-of-thought bridge into the next beat. Empty: none.
  std::function<std::optional<application::chapter_craft::BeatBridge>(
      const std::string& prev_beat_text, const std::string& next_intent,
      const std::string& outline)>
      beat_bridge;
  // The continuity self-check of a finished chapter above 1: the text,
  // possibly with a repaired opening. Empty: the text unchanged.
  std::function<std::string(const std::string& novel_id, int chapter_number,
                            const std::string& text)>
      continuity_self_check;
  // The prose of one beat. Empty: the host's streamed calls (the workflow's
  // chapter prompt on its path, else the single-beat stream).
  std::function<std::string(DaemonHost& host, domain::Novel& novel,
                            const BeatProseRequest& request)>
      write_prose;
  // Where the draft files live; nullopt: the data folder's "drafts".
  std::optional<std::filesystem::path> drafts_folder;
};

// One pass of the beat-by-beat writer: picks the next unwritten chapter,
// prepares outline, context and plan, writes its remaining beats and decides
// whether it is complete. Changes the novel in memory and writes through the
// host; errors outside its guarded steps propagate to the router.
void run_legacy_writing(DaemonHost& host, domain::Novel& novel,
                        const LegacyWritingServices& services);

// The beat-writing step (mode "off") over `services`; every other step goes
// to `others` (null: they report themselves unavailable).
std::unique_ptr<AutopilotStageSteps> make_beat_writing_stage_steps(
    std::unique_ptr<AutopilotStageSteps> others, LegacyWritingServices services);

}  // namespace vellumor::engine::autopilot
