/*
 * Turns two environment variables of the autopilot daemon into usable values, falling back to a
 * default with a warning where the text is no good, so a typing mistake does not stop the daemon.
 * The variables are looked up on each call, and this code keeps nothing between calls but its
 * logger. The poll parser takes the raw text as an argument, and its _from_env form just supplies
 * it.
 */
#include "engine/runtime/autopilot/daemon_settings.h"

#include <cmath>
#include <cstdlib>

#include "common/text/unicode.h"
#include "infrastructure/config/environment_views.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::autopilot {

namespace {

constexpr const char* kPipelineVariable = "VELLUMOR_USE_STORY_PIPELINE";
constexpr const char* kPollVariable = "VELLUMOR_AUTOPILOT_POLL_SECONDS";

auto daemon_settings_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

}  // namespace

std::string get_story_pipeline_mode() {
  const auto settings = config::StoryPipelineEnvironmentSettings::from_env();
  if (settings.is_unknown()) {
    VLOG_WARN(daemon_settings_log(), "未知 {}='{}'，使用默认 writing；回退 legacy 请设 off",
              kPipelineVariable, settings.raw_mode);
  }
  return settings.mode();
}

bool story_pipeline_mode_was_unset() {
  return config::StoryPipelineEnvironmentSettings::from_env().is_unset();
}

bool is_story_pipeline_writing_enabled() {
  const std::string mode = get_story_pipeline_mode();
  return mode == "writing" || mode == "full";
}

double autopilot_poll_seconds(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultPollSeconds;
  const std::string value = text::strip(*raw);
  if (value.empty()) return kDefaultPollSeconds;
  try {
    std::size_t used = 0;
    // stod stops at the first character it cannot use, so "5s" parses as 5 with used = 1 of 2 and
    // is refused. It also accepts "inf" and "nan", hence the isfinite test; text without a number
    // throws and ends at the same default.
    const double seconds = std::stod(value, &used);
    if (used == value.size() && std::isfinite(seconds) && seconds >= kMinPollSeconds &&
        seconds <= kMaxPollSeconds) {
      return seconds;
    }
  } catch (const std::exception&) {
    // Not a number: the warning below.
  }
  VLOG_WARN(daemon_settings_log(), "{}='{}' 无效（允许 {}~{} 秒），使用默认 {} 秒", kPollVariable,
            value, kMinPollSeconds, kMaxPollSeconds, kDefaultPollSeconds);
  return kDefaultPollSeconds;
}

double autopilot_poll_seconds_from_env() {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* raw = std::getenv(kPollVariable);
  return autopilot_poll_seconds(raw ? std::optional<std::string>(raw) : std::nullopt);
}

}  // namespace vellumor::engine::autopilot
