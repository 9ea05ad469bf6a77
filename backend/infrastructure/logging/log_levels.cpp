/*
 * Describes the five log levels in one constant table and parses configured levels into their
 * numbers. The text overload normalises its input and hands digits to the int overload, so both
 * accept the same five values. The label and colour lookups fall back to INFO on an unknown
 * number, while parsing throws.
 */
#include "infrastructure/logging/log_levels.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/text/unicode.h"

namespace vellumor::logging {

namespace {

struct LevelRow {
  int number;
  std::string_view name;
  std::string_view label;
  std::string_view color;
};

// row_or_info takes index 1 as INFO, so a row inserted before it would change the fallback.
constexpr LevelRow kLevels[] = {
    {kDebug, "DEBUG", "DEBUG", "\x1b[36m"},         {kInfo, "INFO", "INFO ", "\x1b[32m"},
    {kWarning, "WARNING", "WARN ", "\x1b[33m"},     {kError, "ERROR", "ERROR", "\x1b[31m"},
    {kCritical, "CRITICAL", "FATAL", "\x1b[35;1m"},
};

const LevelRow* find_row(int level) {
  for (const auto& row : kLevels) {
    if (row.number == level) return &row;
  }
  return nullptr;
}

const LevelRow& row_or_info(int level) {
  const LevelRow* row = find_row(level);
  return row ? *row : kLevels[1];
}

[[noreturn]] void throw_invalid_number(const std::string& shown) {
  throw std::invalid_argument("Invalid logging level: " + shown +
                              ". Valid levels are: [10, 20, 30, 40, 50]");
}

}  // namespace

int parse_log_level(int value) {
  if (find_row(value) == nullptr) throw_invalid_number(std::to_string(value));
  return value;
}

int parse_log_level(std::optional<std::string_view> value, int default_level) {
  // The default stands in for a missing value alone: an empty or blank text matches no row and
  // throws.
  if (!value) return default_level;
  std::string name = text::ascii_upper(text::strip(*value));
  if (name == "WARN") name = "WARNING";
  if (name == "FATAL") name = "CRITICAL";
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    // Digits only: a level number. Overlong digit strings cannot be a level.
    std::string number = name.substr(std::min(name.find_first_not_of('0'), name.size() - 1));
    // With leading zeros gone, "0020" is "20" here and "000" is "0". The check keeps numbers too
    // big for an int away from std::stoi, which would throw std::out_of_range instead of
    // std::invalid_argument.
    if (number.size() > 6) throw_invalid_number(number);
    return parse_log_level(std::stoi(number));
  }
  if (name == "NOTSET") return parse_log_level(0);
  for (const auto& row : kLevels) {
    if (row.name == name) return row.number;
  }
  throw std::invalid_argument("Invalid logging level: '" + std::string(*value) + "'");
}

std::string_view level_label(int level) { return row_or_info(level).label; }

std::string_view level_color(int level) { return row_or_info(level).color; }

std::string_view level_name(int level) {
  const LevelRow* row = find_row(level);
  return row ? row->name : std::string_view("Level");
}

}  // namespace vellumor::logging
