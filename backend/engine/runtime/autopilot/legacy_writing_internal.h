#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/services/beat.h"
#include "domain/structure/story_node.h"
#include "engine/runtime/autopilot/legacy_writing_stage.h"

// What the preparation of a beat-writing pass hands to its beat loop.
namespace vellumor::engine::autopilot::legacy {

struct PreparedChapter {
  explicit PreparedChapter(domain::StoryNode node) : chapter_node(std::move(node)) {}

  domain::StoryNode chapter_node;
  int chapter_number = 0;
  std::string outline;  // with its wrappers
  int target_words = 2500;
  std::optional<nlohmann::ordered_json> bundle;
  std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> workflow;
  std::string context;
  std::string voice_anchors;
  std::vector<application::chapter_craft::Beat> beats;
  bool workflow_path = false;  // a workflow and a bundle
  int context_tokens = 0;
};

// The preparation of a pass, up to the beats; nullopt when the pass ended here (the novel and
// the record already say why).
std::optional<PreparedChapter> prepare_chapter(DaemonHost& host, domain::Novel& novel,
                                               const LegacyWritingServices& services);

// The resume decision, the beat loop and the completion of a prepared chapter.
void write_prepared_chapter(DaemonHost& host, domain::Novel& novel,
                            const LegacyWritingServices& services, PreparedChapter& chapter);

}  // namespace vellumor::engine::autopilot::legacy
