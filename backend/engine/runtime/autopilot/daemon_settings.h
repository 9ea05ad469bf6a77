#pragma once

#include <optional>
#include <string>
#include <string_view>

// The autopilot daemon's environment: the writing mode and the worker's poll
// interval.
namespace vellumor::engine::autopilot {

// "writing", "full" or "off" from VELLUMOR_USE_STORY_PIPELINE (trimmed,
// lower-cased). An unknown value gives "writing" and logs a warning each time
// it is resolved.
std::string get_story_pipeline_mode();
// True when the variable is unset or blank.
bool story_pipeline_mode_was_unset();
// True for the modes "writing" and "full": chapters are written by the story
// pipeline; "off" writes beat by beat.
bool is_story_pipeline_writing_enabled();

inline constexpr double kDefaultPollSeconds = 10.0;
inline constexpr double kMinPollSeconds = 0.2;
inline constexpr double kMaxPollSeconds = 60.0;

// Seconds between the worker's passes from VELLUMOR_AUTOPILOT_POLL_SECONDS
// (`raw` is its value, nullopt when unset): a number within 0.2..60, else 10
// (with a warning when something else was set).
double autopilot_poll_seconds(const std::optional<std::string>& raw);
double autopilot_poll_seconds_from_env();

}  // namespace vellumor::engine::autopilot
