/*
 * Pins the text layout of console, file and access log lines and of the service banner. A
 * LogRecord with fixed source, line and pid goes through each formatter, so column widths can be
 * matched exactly; only the time varies. Logger names are shortened before they are padded into
 * their column. Control characters are escaped in all the line formats, so one record cannot look
 * like several.
 */
#include "infrastructure/logging/log_format.h"

#include <gtest/gtest.h>

#include <regex>

#include "infrastructure/logging/logging_setup.h"

namespace vellumor::logging {
namespace {

LogRecord record_of(std::string_view logger, std::string_view message, int level = 20) {
  LogRecord record;
  record.time = std::chrono::system_clock::now();
  record.level = level;
  record.logger = logger;
  record.message = message;
  // A full path, so the file line test can show that only the base name is printed.
  record.file = "/src/backend/interfaces/app_main.cpp";
  record.line = 42;
  record.pid = 4242;
  return record;
}

TEST(ShortLoggerNameTest, Table) {
  struct Row {
    std::string name;
    int parts;
    std::string expected;
  };
  // A name with more parts than allowed keeps its first letter and its last parts. With 4 parts
  // the last row would be 35 characters long and is cut to 30; with 3 parts it is 29 and stays
  // whole.
  const Row rows[] = {
      {"root", 3, "root"},
      {"interfaces.main", 3, "api.main"},
      {"server.access", 4, "access"},
      {"a.b.c", 3, "a.b.c"},
      {"alpha.beta.gamma.delta", 3, "a.gamma.delta"},
      {"alpha.beta.gamma.delta", 4, "alpha.beta.gamma.delta"},
      {"alpha.beta.gamma.delta.epsilonepsilonepsilon", 3, "a.delta.epsilonepsilonepsilon"},
      {"alpha.beta.gamma.delta.epsilonepsilonepsilon", 4, "a.gamma.delta.epsilonepsilonep"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + "/" + std::to_string(row.parts));
    EXPECT_EQ(short_logger_name(row.name, row.parts), row.expected);
  }
}

TEST(ConsoleLineTest, PlainAndColoured) {
  // Level 25 is none of the five standard levels, yet the line must still print, labelled INFO.
  auto record = record_of("interfaces.main", "你好", 25);
  std::string plain = format_console_line(record, false);
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\d\d:\d\d:\d\d INFO  api\.main {15}你好)")))
      << plain;
  std::string colored = format_console_line(record_of("a.b", "x", 40), true);
  EXPECT_NE(colored.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << colored;
}

TEST(FileLineTest, LayoutOfEveryField) {
  // The 22-character logger name and 8 blanks fill 30 columns, and app_main.cpp:42 with 9 blanks
  // fills 24; one blank follows each.
  std::string line = format_file_line(record_of("alpha.beta.gamma.delta", "已保存", 30));
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARN  pid=4242   alpha\.beta\.gamma\.delta {8} )"
          R"(app_main\.cpp:42 {9} 已保存)")))
      << line;
}

TEST(AccessLineTest, StatusColourByFirstDigit) {
  struct Row {
    std::string message;
    std::string expected_tail;
  };
  // 2xx is green and 4xx yellow; a last word that is no status gets no colour.
  const Row rows[] = {
      {"GET /health 200", "\x1b[32m200\x1b[0m"},
      {"GET /x 404", "\x1b[33m404\x1b[0m"},
      {"GET /x OK", " GET /x OK"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    std::string line = format_access_line(record_of("server.access", row.message), true);
    // The length is checked first because the unsigned subtraction would wrap on a short line.
    EXPECT_TRUE(line.size() >= row.expected_tail.size() &&
                line.compare(line.size() - row.expected_tail.size(), row.expected_tail.size(),
                             row.expected_tail) == 0)
        << line;
  }
  EXPECT_NE(format_access_line(record_of("server.access", "m"), false).find(" HTTP  server.access"),
            std::string::npos);
}

TEST(LogLineTest, EveryFormatKeepsARecordOnOneLine) {
  // The zero byte is appended as a char, since inside the literal it would end the string early.
  const std::string message = std::string("id a\nFAKE\r\x1b[31m\x7f") + '\0' + "\t续";
  // Control characters become visible escapes, but the tab and the Chinese text stay as they are.
  const std::string shown = "id a\\nFAKE\\r\\x1b[31m\\x7f\\x00\t续";
  const std::string lines[] = {format_console_line(record_of("a.b", message), false),
                               format_console_line(record_of("a.b", message), true),
                               format_file_line(record_of("a.b", message)),
                               format_access_line(record_of("server.access", message), false)};
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(shown), std::string::npos);
    EXPECT_EQ(line.find_first_of(std::string("\n\r\x7f") + '\0'), std::string::npos);
  }
  // Only the plain console line is checked for this; the coloured ones contain escape codes of
  // their own.
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST(BannerTest, StoppedBannerWithoutLogo) {
  auto lines =
      banner_lines("Vellumor service stopped", {{"Uptime", "12.34s (0.00h)"}}, /*with_logo=*/false);
  // The widest line here has 29 characters, so 44 is the minimum border width.
  const std::string border(44, '-');
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], border);
  EXPECT_EQ(lines[1], "Vellumor service stopped");
  EXPECT_EQ(lines[2], "  Uptime:      12.34s (0.00h)");
  EXPECT_EQ(lines[3], border);
}

TEST(BannerTest, BorderFollowsWidestLineUpTo88) {
  std::string long_value(200, 'x');
  auto lines = banner_lines("t", {{"Workdir", long_value}}, /*with_logo=*/true);
  EXPECT_EQ(lines.front(), std::string(88, '-'));
  // Two borders, the title and one row besides the logo: the 200-character value is not wrapped.
  EXPECT_EQ(lines.size(), 1 + vellumor_logo().size() + 1 + 1 + 1);
}

}  // namespace
}  // namespace vellumor::logging
