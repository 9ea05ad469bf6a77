/*
 * Checks that the project's error types carry a message whole, even past a NUL byte, and still
 * count as standard exceptions. One test throws from a table of cases and compares error_text and
 * error_kind with the expected pair; the other looks at the catch type alone.
 */
#include "common/text/whole_message.h"

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/text/error_kind.h"

namespace vellumor::text {
namespace {

// Each case throws one error; its whole text and its kind are read back.
TEST(WholeMessageTest, AnErrorKeepsItsTextPastANulAndIsNamedByItsStandardKind) {
  // Joined from parts because a plain literal would end at the NUL when made into a string; the
  // result has 6 bytes, and a text cut at the NUL would lose the last two.
  const std::string nul_id = std::string("evil") + '\0' + "x";
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::string text;
    std::string kind;
  };
  const Case cases[] = {
      {"runtime error", [&] { throw RuntimeError("小说不存在: " + nul_id); },
       "小说不存在: " + nul_id, "runtime_error"},
      {"invalid argument", [&] { throw InvalidArgument("Invalid node_type: " + nul_id); },
       "Invalid node_type: " + nul_id, "invalid_argument"},
      {"standard error", [&] { throw std::out_of_range("index 3"); }, "index 3", "out_of_range"},
      {"nested cause",
       [&] {
         try {
           throw InvalidArgument("inner");
         } catch (const std::exception&) {
           // Throws an object that derives from both runtime_error and std::nested_exception; the
           // kind must name the outer error, not the mixed type or the inner invalid_argument.
           std::throw_with_nested(std::runtime_error("Failed to generate text: inner"));
         }
       },
       "Failed to generate text: inner", "runtime_error"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    try {
      item.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& error) {
      EXPECT_EQ(error_text(error), item.text);
      EXPECT_EQ(error_kind(error), item.kind);
    }
  }
}

// Caught as its standard kind, as every catch site written before it does.
TEST(WholeMessageTest, AWholeErrorIsCaughtAsItsStandardKind) {
  EXPECT_THROW(throw InvalidArgument("x"), std::invalid_argument);
  EXPECT_THROW(throw RuntimeError("x"), std::runtime_error);
  EXPECT_THROW(throw OutOfRange("x"), std::out_of_range);
}

}  // namespace
}  // namespace vellumor::text
