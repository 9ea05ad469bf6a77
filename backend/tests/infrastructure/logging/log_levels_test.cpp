/*
 * Checks how level names and numbers become the five accepted levels and how levels are labelled.
 * Parsing refuses anything else with invalid_argument, whereas labelling falls back to INFO.
 */
#include "infrastructure/logging/log_levels.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellumor::logging {
namespace {

TEST(ParseLogLevelTest, AcceptedTexts) {
  struct Row {
    std::optional<std::string> text;
    int expected;
  };
  // Case and surrounding blanks are ignored, and digits are read as a number. No text at all means
  // 20, unlike an empty text, which is refused below.
  const Row rows[] = {{"warn", 30}, {"FATAL", 50}, {"  info ", 20},
                      {"20", 20},   {"debug", 10}, {std::nullopt, 20}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.value_or("<null>"));
    std::optional<std::string_view> value;
    if (row.text) value = *row.text;
    EXPECT_EQ(parse_log_level(value), row.expected);
  }
  EXPECT_EQ(parse_log_level(20), 20);
}

TEST(ParseLogLevelTest, RejectedTextsCarryTheirMessage) {
  struct Row {
    std::string text;
    std::string message;
  };
  // NOTSET is a known name with value 0, so its message shows the number and not the quoted text.
  const Row rows[] = {
      {"15", "Invalid logging level: 15. Valid levels are: [10, 20, 30, 40, 50]"},
      {"NOTSET", "Invalid logging level: 0. Valid levels are: [10, 20, 30, 40, 50]"},
      {"verbose", "Invalid logging level: 'verbose'"},
      {"", "Invalid logging level: ''"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      parse_log_level(std::optional<std::string_view>(row.text));
      // ADD_FAILURE does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
  EXPECT_THROW(parse_log_level(25), std::invalid_argument);
}

TEST(LevelLabelTest, UnknownLevelShowsAsInfo) {
  EXPECT_EQ(level_label(25), "INFO ");
  EXPECT_EQ(level_label(30), "WARN ");
  EXPECT_EQ(level_label(50), "FATAL");
}

}  // namespace
}  // namespace vellumor::logging
