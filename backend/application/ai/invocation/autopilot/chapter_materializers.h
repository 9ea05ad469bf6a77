#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::application::invocation {

class VariableHubPort;

// Turns a chapter's runtime context into the Variable Hub values the beat
// writer's calls bind: "materialized.chapter.generation_context",
// "chapter.outline", "chapter.target_words" and "runtime.continuity_hint"
// (the bundle's "continuity_hint", else its "voice_anchors", else "").
class ChapterContextMaterializer {
 public:
  // With a Hub, each value is also written there (scope "chapter", stage
  // "planning", source node and trace id `source_node_key`). Throws the Hub's
  // errors.
  static nlohmann::json materialize(
      const nlohmann::json& bundle, const std::string& outline,
      const nlohmann::json& target_chapter_words, VariableHubPort* hub = nullptr,
      const std::string& context_key = "global",
      const std::string& source_node_key = "autopilot_outline_partition");
};

}  // namespace vellumor::application::invocation
