/*
 * Pins how chapter references move once a chapter is deleted, first for single integers and then
 * for whole JSON documents. A ChapterRenumberSpec carries an id and the deleted chapter number,
 * and the JSON walker applies the same shift to integers found under the chosen keys.
 */
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/chapter/chapter_renumber.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

TEST(ChapterRenumberTest, ShiftRule) {
  struct Row {
    std::int64_t deleted, reference, expected;
  } rows[] = {
      {3, 5, 4}, {3, 3, 2}, {3, 2, 2}, {1, 1, 1}, {1, 2, 1}, {2, 2, 1},
  };
  // A reference at or after the deleted chapter drops by one, but not below 1: deleting 3 turns 5
  // into 4 and 3 into 2, while deleting 1 leaves 1 at 1.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.deleted) + ":" + std::to_string(row.reference));
    const ChapterRenumberSpec spec{"n1", row.deleted};
    EXPECT_EQ(spec.shift_chapter_ref(row.reference), row.expected);
    EXPECT_EQ(spec.shift_optional_chapter_ref(row.reference), row.expected);
  }
  EXPECT_EQ(ChapterRenumberSpec({"n1", 3}).shift_optional_chapter_ref(std::nullopt), std::nullopt);
}

TEST(ChapterRenumberTest, WalkerShiftsIntegersUnderChapterKeysOnly) {
  const ChapterRenumberSpec spec{"n1", 3};
  const Json input = Json::parse(R"({
    "chapter": 7, "chapter_count": 7, "title": "x",
    "chapter_number": 5.0, "current_chapter": true,
    "resolve_chapter_window": 4, "last_updated_chapter": 3,
    "outer": [{"inner": {"planted_in_chapter": 4}}, 9],
    "estimated_chapter_end": [5, {"chapter": 5}],
    "suggested_resolve_chapter": null
  })");
  // A bare integer inside an array stays even under a chapter key, yet objects in that array are
  // still walked, so the 5 stays and the nested chapter goes from 5 to 4.
  const Json expected = Json::parse(R"({
    "chapter": 6, "chapter_count": 7, "title": "x",
    "chapter_number": 5.0, "current_chapter": true,
    "resolve_chapter_window": 3, "last_updated_chapter": 2,
    "outer": [{"inner": {"planted_in_chapter": 3}}, 9],
    "estimated_chapter_end": [5, {"chapter": 4}],
    "suggested_resolve_chapter": null
  })");
  const Json output = renumber_chapter_integers_in_json(input, spec);
  EXPECT_EQ(output, expected);
  // JSON equality treats 5.0 and 5 as equal, so the number type needs its own check.
  EXPECT_TRUE(output["chapter_number"].is_number_float());
  // Key order is kept, and the input is left as it was.
  EXPECT_EQ(output.dump(), expected.dump());
  EXPECT_EQ(input["chapter"], 7);
}

TEST(ChapterRenumberTest, CallerMayPassItsOwnKeySet) {
  const std::string_view keys[] = {"chapter_count"};
  const nlohmann::json input = {{"chapter", 7}, {"chapter_count", 7}};
  const nlohmann::json output =
      renumber_chapter_integers_in_json(input, ChapterRenumberSpec{"n1", 3}, keys);
  // A caller's key set replaces the default one instead of adding to it.
  EXPECT_EQ(output["chapter"], 7);
  EXPECT_EQ(output["chapter_count"], 6);
  EXPECT_EQ(kDefaultChapterIntegerJsonKeys.size(), 14u);
}

}  // namespace
}  // namespace vellumor::domain
