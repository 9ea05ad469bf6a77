#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/stream_scan_result.h"

namespace vellumor::application::chapter_craft::rules {

class ChunkedBufferScanner;
class CharacterStateVectorManager;
class MidGenerationRefresh;
class ModelAdapter;
class RuleParser;
class SafeLogitBiasBuilder;

// What a chapter prompt is built from; every text defaults to empty.
struct ChapterPromptInput {
  std::vector<std::string> character_names;
  std::string scene_type = "default";
  std::string planning_section;
  std::string voice_block;
  std::string context;
  std::string outline;
  std::string fact_lock;  // the memory engine's fixed facts
  std::string beat_section;
};

struct ChapterPrompt {
  std::string system;
  std::string user;
  // The context quota of this build alone (layers T0 to T3 as loaded from
  // this build's texts), in the compressor's statistics form.
  nlohmann::ordered_json quota_stats;
};

// The one entry to the rule layers for a model: chapter prompts with the
// behaviour protocol, state locks and allow-list, the context quota, the
// model's prompt form and parameters with the token suppression map, the
// chunked stream scanner and the refresh instructions. Immutable after
// construction; safe on any thread. Each build loads a quota of its own, so
// concurrent builds never mix their layers.
class ChapterGenerationProtocol {
 public:
  explicit ChapterGenerationProtocol(const std::string& model_name);

  // The rule blocks are those of callers without a novel (empty novel id).
  ChapterPrompt build_prompt(const ChapterPromptInput& input) const;
  // A copy of `base_params` adapted to the model family; for the OpenAI
  // family with "logit_bias_config" (token text -> bias) added when not empty.
  nlohmann::ordered_json build_generation_params(
      const std::optional<nlohmann::ordered_json>& base_params = std::nullopt) const;
  // A new chunked scanner with the model's chunk size over the process-wide
  // default stream scanner.
  std::unique_ptr<ChunkedBufferScanner> create_chunked_scanner() const;
  // The refresh instruction when the chunk's results call for one.
  std::optional<std::string> handle_mid_generation_refresh(const ChunkResult& chunk) const;
  // The same for a chunk result given as a map; anything without a
  // "scan_results" list counts as a chunk without results.
  std::optional<std::string> handle_mid_generation_refresh(const nlohmann::json& chunk) const;

  const ModelAdapter& adapter() const { return *adapter_; }

 private:
  // Immutable after construction.
  const RuleParser& parser_;
  const CharacterStateVectorManager& state_vectors_;
  std::shared_ptr<const ModelAdapter> adapter_;
  const MidGenerationRefresh& refresh_;
  const SafeLogitBiasBuilder& bias_builder_;
};

// One protocol per distinct model name, created on first use. Thread-safe.
std::shared_ptr<const ChapterGenerationProtocol> get_chapter_generation_protocol(
    const std::string& model_name = "gpt-4");

}  // namespace vellumor::application::chapter_craft::rules
