/*
 * Covers process-wide logging setup and the size-based rotation of log files. setup_logging
 * replaces the current configuration, and the tests finish with level 20 and no file so that later
 * tests start from a known state. RotatingFile is tested directly with tiny limits.
 */
#include "infrastructure/logging/logging_setup.h"

#include <gtest/gtest.h>

#include <regex>

#include "infrastructure/config/environment_views.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/rotating_file.h"
#include "support/temp_dir.h"

namespace vellumor::logging {
namespace {

TEST(SetupLoggingTest, FileGetsFormattedLinesInANewFolder) {
  TempDir dir;
  auto file = dir / "nested/logs/vellumor.log";
  setup_logging(20, file.string());
  auto log = get_logger("tests.logging.setup");
  VLOG_DEBUG(log, "hidden at INFO");
  VLOG_INFO(log, "[{}] 章节已保存", "novel-1");
  setup_logging(20, "");  // releases the file

  std::string content = read_file(file);
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  // The source line number is matched loosely because it shifts whenever this file is edited.
  EXPECT_TRUE(std::regex_search(
      content,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO  pid=\d+ +tests\.logging\.setup +)"
                 R"(logging_setup_test\.cpp:\d+ +\[novel-1\] 章节已保存\n)")))
      << content;
}

TEST(SetupLoggingTest, BlankPathIsRefused) {
  // Blanks are an error, while the empty path in the next call means no log file.
  EXPECT_THROW(setup_logging(20, "   "), std::invalid_argument);
  setup_logging(20, "");
}

TEST(SetupLoggingTest, HttpClientLoggersStayAtWarningUnlessAsked) {
  config::LoggingEnvironmentSettings env;
  setup_logging(10, "", &env);
  // The names the model client and the providers really log under.
  const char* quiet[] = {"llm.http", "llm.openai", "llm.anthropic", "llm.gemini"};
  for (const char* name : quiet)
    EXPECT_FALSE(get_logger(name)->should_log(spdlog::level::info)) << name;
  // Shows that the quiet loggers are held back by name and not by the general level.
  EXPECT_TRUE(get_logger("tests.other")->should_log(spdlog::level::debug));
  env.debug_http = true;
  // The flag takes effect through a new setup call.
  setup_logging(10, "", &env);
  for (const char* name : quiet)
    EXPECT_TRUE(get_logger(name)->should_log(spdlog::level::debug)) << name;
  setup_logging(20, "");
}

TEST(RotatingFileTest, RollsOverIntoNumberedFilesAndDropsTheOldest) {
  TempDir dir;
  auto path = dir / "app.log";
  {
    // Each line is 12 or 13 bytes with its break, so two never fit into 20. Four lines roll three
    // times, and with two backups the first line is lost. The scope closes the file before it is
    // read.
    RotatingFile file(path, /*max_bytes=*/20, /*backup_count=*/2);
    for (const char* line : {"first-line-0", "second-line", "third-line-", "fourth-line"})
      file.write_line(line);
  }
  EXPECT_EQ(read_file(path), "fourth-line\n");
  EXPECT_EQ(read_file(dir / "app.log.1"), "third-line-\n");
  EXPECT_EQ(read_file(dir / "app.log.2"), "second-line\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "app.log.3"));
}

TEST(RotatingFileTest, ZeroSizeNeverRolls) {
  TempDir dir;
  auto path = dir / "app.log";
  {
    RotatingFile file(path, /*max_bytes=*/0, /*backup_count=*/5);
    for (int i = 0; i < 50; ++i) file.write_line("0123456789");
  }
  // 50 lines of 10 characters plus a break make 550 bytes, all in one file.
  EXPECT_EQ(std::filesystem::file_size(path), 550u);
  EXPECT_FALSE(std::filesystem::exists(dir / "app.log.1"));
}

}  // namespace
}  // namespace vellumor::logging
