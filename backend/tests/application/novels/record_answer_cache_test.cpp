#include "application/novels/record_answer_cache.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vellumor::application {
namespace {

KeptAnswer text(std::size_t size, char fill) {
  return std::make_shared<const std::string>(size, fill);
}

std::optional<std::string> found(RecordAnswerCache& cache, std::string_view id, RecordForm form,
                                 std::int64_t version) {
  const KeptAnswer answer = cache.find(id, form, version);
  if (!answer) return std::nullopt;
  return *answer;
}

TEST(RecordAnswerCacheTest, AnswersOnlyAtItsVersionAndKeepsTheNewestWithinItsBudget) {
  RecordAnswerCache cache(1000);
  cache.keep("a", RecordForm::kSummary, 7, text(90, 'a'));
  EXPECT_EQ(found(cache, "a", RecordForm::kSummary, 7), std::string(90, 'a'));
  EXPECT_EQ(found(cache, "a", RecordForm::kSummary, 8), std::nullopt);  // committed since
  EXPECT_EQ(found(cache, "a", RecordForm::kWhole, 7), std::nullopt);    // the other form
  EXPECT_EQ(found(cache, "b", RecordForm::kSummary, 7), std::nullopt);

  // One answer larger than a tenth of the budget is not kept, and drops the
  // older answer of its pair.
  cache.keep("a", RecordForm::kSummary, 9, text(101, 'x'));
  EXPECT_EQ(found(cache, "a", RecordForm::kSummary, 9), std::nullopt);
  EXPECT_EQ(found(cache, "a", RecordForm::kSummary, 7), std::nullopt);
  EXPECT_EQ(cache.bytes(), 0u);

  // Past the budget the least recently used go first.
  for (int book = 0; book < 12; ++book) {
    cache.keep(std::to_string(book), RecordForm::kWhole, 1, text(100, 'b'));
    if (book > 0) {
      EXPECT_TRUE(found(cache, "0", RecordForm::kWhole, 1).has_value()) << book;  // kept in use
    }
  }
  EXPECT_LE(cache.bytes(), 1000u);
  EXPECT_TRUE(found(cache, "0", RecordForm::kWhole, 1).has_value());
  EXPECT_TRUE(found(cache, "11", RecordForm::kWhole, 1).has_value());
  EXPECT_FALSE(found(cache, "1", RecordForm::kWhole, 1).has_value());
}

}  // namespace
}  // namespace vellumor::application
