// The test programs' entry point. CTest runs a suite's quick tests in one
// process, so "skipped" must mean that nothing ran and something was skipped
// (exit 77, which CTest reports as not run), never a pass or a failure that
// a line of skip output in between would hide.
#include <gtest/gtest.h>

namespace {
constexpr int kAllSkipped = 77;
}

int main(int argc, char** argv) {
  // A death test forked from a process that earlier tests of its suite left
  // with threads can crash in the child; a fresh run of the program cannot.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  const auto& unit = *::testing::UnitTest::GetInstance();
  if (failed == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0)
    return kAllSkipped;
  return failed;
}
