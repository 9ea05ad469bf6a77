#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::domain {

// Per-book switches and presets of full autopilot generation and the beat
// conductor, stored as one JSON object on the novel. Reading is tolerant: an
// unreadable field falls back to its default, an unreadable whole to all
// defaults; nothing here throws.
struct GenerationPreferences {
  // Presets chosen when the book was created.
  std::string locked_genre;
  std::string locked_world_preset;
  std::string locked_story_structure;
  std::string locked_pacing_control;
  std::string locked_writing_style;
  std::string locked_special_requirements;
  // Display flags passed through to the user interface. Chapters read 第N章 as in the
  // structure tree unless the author asks for 阶段 labels.
  bool phase_display_mode = false;
  bool smart_truncate_enabled = false;
  bool beat_hard_cap_enabled = false;
  // Share of a chapter's word budget at which the conductor turns from
  // elaborating to converging; valid strictly between 0 and 1.
  std::optional<double> conductor_converge_threshold;
  // Share at which it turns from converging to landing; valid in (0, 1].
  std::optional<double> conductor_land_threshold;
  // Join short in-paragraph fragments of the finished chapter text.
  bool inline_prose_aggregation_enabled = false;
  // Audit-gate pauses; read only when the novel's auto-approve mode is off.
  bool pause_after_each_chapter_audit = false;
  bool audit_pause_on_hard_fail = false;
  bool audit_pause_on_anti_ai_severe = false;

  // The fifteen keys in declaration order; an absent threshold as null.
  nlohmann::ordered_json to_dict() const;

  // Normalises a raw map: flags by loose truthiness (so an explicit null turns
  // phase_display_mode off), thresholds converted to a real and kept only
  // inside their range, presets as text. Missing keys take their defaults,
  // unknown keys are ignored; a non-map or empty map gives all defaults.
  static GenerationPreferences from_dict(const nlohmann::ordered_json& raw);

  // Reads stored JSON text. Blank text, text that is not JSON and JSON that
  // is not an object give all defaults; an object goes through from_dict.
  static GenerationPreferences from_json(std::string_view stored);

  // Applies the known keys of `patch` on top of `base` and normalises the
  // result as from_dict does. An empty or non-map patch gives `base` as it is.
  static GenerationPreferences merge_patch(const GenerationPreferences& base,
                                           const nlohmann::ordered_json& patch);

  bool operator==(const GenerationPreferences&) const = default;
};

}  // namespace vellumor::domain
