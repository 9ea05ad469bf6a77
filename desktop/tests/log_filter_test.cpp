/*
 * Checks which log messages pass a filter string made of a bare level, target=level directives, or
 * both separated by commas. Each row reconfigures the logger and then asks whether one level and
 * target would be shown.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

namespace vellumor::desktop::log {
namespace {

TEST(LogFilterTest, DirectivesPickLevelsPerTarget) {
  struct Row {
    const char* filter;
    Level level;
    std::string_view target;
    bool shown;
  };
  // The more specific target wins over its parent, and a parent's level reaches its children. Once
  // only targets are listed, an unlisted one is silent; "vellumor" does not match "vellumor_lib"
  // by shared letters.
  const Row kRows[] = {
      {"", Level::kInfo, kAppTarget, true},
      {"", Level::kDebug, kBackendTarget, false},
      {"warn", Level::kInfo, kAppTarget, false},
      {"warn", Level::kWarn, kBackendTarget, true},
      {"vellumor_lib::backend=debug", Level::kDebug, kBackendTarget, true},
      {"vellumor_lib::backend=debug", Level::kInfo, kAppTarget, false},
      {"info,vellumor_lib=error", Level::kInfo, kBackendTarget, false},
      {"info,vellumor_lib=error,vellumor_lib::backend=info", Level::kInfo, kBackendTarget, true},
      {"vellumor=debug", Level::kInfo, kAppTarget, false},
      {"error,bogus=loud", Level::kWarn, kAppTarget, false},
      {"off", Level::kError, kAppTarget, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.filter) + " / " + std::string(row.target));
    configure(row.filter, "never");
    EXPECT_EQ(enabled(row.level, row.target), row.shown);
  }
  // The configuration outlives a call, so the last row's "off" must not carry over into later
  // tests.
  configure("info", "never");
}

}  // namespace
}  // namespace vellumor::desktop::log
