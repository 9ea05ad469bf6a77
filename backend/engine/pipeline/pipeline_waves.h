#pragma once

#include <optional>

#include <nlohmann/json.hpp>

// The ten progress stages that a chapter run reports to the autopilot's
// shared runtime record, and through it to the pipeline view.
namespace vellumor::engine::pipeline {

inline constexpr int STORY_PIPELINE_WAVE_TOTAL = 10;

// `story_pipeline_wave_index`, `story_pipeline_wave_total`,
// `story_pipeline_wave_id`, `story_pipeline_wave_label`; nullopt outside 1..10.
std::optional<nlohmann::ordered_json> story_pipeline_wave_meta(int wave_index);
// The whole table: "index", "id", "label" per wave, in order.
nlohmann::ordered_json story_pipeline_waves_manifest();

}  // namespace vellumor::engine::pipeline
