#pragma once

#include <array>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The eight-dimension style vectors of the model voice mode, their baselines
// and the drift score between them. Pure functions.
namespace vellumor::application {

inline constexpr std::array<std::string_view, 8> kStyleDimensions = {
    "narrative_voice", "dialogue_ratio",   "description_depth", "emotional_intensity",
    "pacing",          "sensory_richness", "metaphor_usage",    "sentence_variety"};

// 0.5 in every dimension, no `_meta`.
nlohmann::ordered_json neutral_style_vector();

// {baseline: 0.5 each, tolerance: 0.3 each} over the eight dimensions.
nlohmann::ordered_json default_style_baseline();

// Per dimension over the vectors that have it (keys starting "_" dropped):
// the mean (4 decimals) and as tolerance the larger of 0.1 and 1.5 × the
// population deviation (0.2 standing for it with one value), 4 decimals; a
// dimension no vector has gets 0.5 and 0.3.
nlohmann::ordered_json simple_style_baseline(const std::vector<nlohmann::ordered_json>& vectors);

// 1 minus the mean over the baseline's dimensions of |value − base| /
// tolerance (tolerance default 0.2; the difference alone when the tolerance
// is not above 0), each capped at 1; at least 0, 4 decimals. 1.0 without a
// baseline or without a counted dimension.
double style_drift_score(const nlohmann::ordered_json& style_vector,
                         const nlohmann::ordered_json& baseline);

}  // namespace vellumor::application
