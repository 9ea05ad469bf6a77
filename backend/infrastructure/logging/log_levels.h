#pragma once

#include <optional>
#include <string_view>

// Log levels by their numbers (10 DEBUG .. 50 CRITICAL), as configuration and
// the log formats name them.
namespace vellumor::logging {

inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;
inline constexpr int kError = 40;
inline constexpr int kCritical = 50;

// Parses a level given as text ("warn", " info ", "20", "FATAL"). nullopt text
// gives `default_level`. Throws std::invalid_argument with the message
// "Invalid logging level: ..." for anything else.
int parse_log_level(std::optional<std::string_view> value, int default_level = kInfo);

// The same for a number: one of the five levels, else std::invalid_argument.
int parse_log_level(int value);

// Display label, five characters ("INFO ", "WARN ", "FATAL"); INFO's for an
// unknown level.
std::string_view level_label(int level);

// Console colour escape of the level; INFO's for an unknown level.
std::string_view level_color(int level);

// The standard name ("WARNING"), or "Level <n>".
std::string_view level_name(int level);

}  // namespace vellumor::logging
