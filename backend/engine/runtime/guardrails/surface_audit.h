#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// The novelist surface audit: small, capped penalties for habits an editor
// hears at once (narrator commentary, sticky 的 chains, sentences opening
// with 他/她, even sentence lengths), and the bulky-paragraph measure the
// general-scene rhythm check uses.
namespace vellumor::engine::guardrails {

double narrator_register_penalty(std::string_view text);
double de_particle_pressure_penalty(std::string_view text);
double repetitive_subject_penalty(std::string_view text);
double sentence_length_uniformity_penalty(std::string_view text);
// The four above summed, at most 0.22.
double combined_language_surface_penalty(std::string_view text);

// (bulky paragraphs, paragraphs).
std::pair<std::size_t, std::size_t> bulky_paragraph_metrics(std::string_view text);

// (penalty, hint) for a scene of no particular kind.
std::pair<double, std::string> default_scene_rhythm_penalty(std::string_view text);

}  // namespace vellumor::engine::guardrails
