#include "application/novels/record_answer_cache.h"

#include <string>

#include <gtest/gtest.h>

namespace vellumor::application {
namespace {

TEST(RecordAnswerCacheTest, AnswersOnlyAtItsVersionAndKeepsTheNewestWithinItsBudget) {
  RecordAnswerCache cache(1000);
  cache.keep("a", RecordForm::kSummary, 7, std::string(90, 'a'));
  EXPECT_EQ(cache.find("a", RecordForm::kSummary, 7), std::string(90, 'a'));
  EXPECT_EQ(cache.find("a", RecordForm::kSummary, 8), std::nullopt);  // committed since
  EXPECT_EQ(cache.find("a", RecordForm::kWhole, 7), std::nullopt);    // the other form
  EXPECT_EQ(cache.find("b", RecordForm::kSummary, 7), std::nullopt);

  // One answer larger than a tenth of the budget is not kept, and drops the
  // older answer of its pair.
  cache.keep("a", RecordForm::kSummary, 9, std::string(101, 'x'));
  EXPECT_EQ(cache.find("a", RecordForm::kSummary, 9), std::nullopt);
  EXPECT_EQ(cache.find("a", RecordForm::kSummary, 7), std::nullopt);
  EXPECT_EQ(cache.bytes(), 0u);

  // Past the budget the least recently used go first.
  for (int book = 0; book < 12; ++book) {
    cache.keep(std::to_string(book), RecordForm::kWhole, 1, std::string(100, 'b'));
    if (book > 0) {
      EXPECT_TRUE(cache.find("0", RecordForm::kWhole, 1).has_value()) << book;  // kept in use
    }
  }
  EXPECT_LE(cache.bytes(), 1000u);
  EXPECT_TRUE(cache.find("0", RecordForm::kWhole, 1).has_value());
  EXPECT_TRUE(cache.find("11", RecordForm::kWhole, 1).has_value());
  EXPECT_FALSE(cache.find("1", RecordForm::kWhole, 1).has_value());
}

}  // namespace
}  // namespace vellumor::application
