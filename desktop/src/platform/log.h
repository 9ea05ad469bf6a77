#pragma once

#include <string_view>

#include <fmt/format.h>

// The desktop program's logger: records go to standard error as
// "[time LEVEL target] message". Safe to call from any thread.
namespace vellumor::desktop::log {

enum class Level { kOff = 0, kError, kWarn, kInfo, kDebug, kTrace };

inline constexpr std::string_view kAppTarget = "vellumor_lib";
inline constexpr std::string_view kBackendTarget = "vellumor_lib::backend";

// Reads the filter from VELLUMOR_LOG (directives "level" or "target=level",
// comma separated; default "info") and the colour style from VELLUMOR_LOG_STYLE
// ("always", "never", else automatic). Bad directives are reported on
// standard error and ignored.
void init_from_env();

// Same as init_from_env with explicit texts.
void configure(std::string_view filter, std::string_view style);

// True when a record of `level` for `target` passes the filter: the directive
// with the longest target that prefixes `target` decides, else the default.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::kInfo, target))
    write(Level::kInfo, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::kWarn, target))
    write(Level::kWarn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::kError, target))
    write(Level::kError, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vellumor::desktop::log
