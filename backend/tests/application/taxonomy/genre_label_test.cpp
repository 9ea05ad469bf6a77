#include "application/taxonomy/genre_label.h"

#include <gtest/gtest.h>

namespace vellumor::application {
namespace {

TEST(SplitGenreLabelTest, SplitsAtTheFirstSeparatorOfThePreferenceOrder) {
  struct Row {
    const char* label;
    const char* major;
    const char* theme;
  };
  const Row kRows[] = {
      {"东方玄幻/仙侠", "东方玄幻", "仙侠"},
      {"  玄幻 / 东方玄幻  ", "玄幻", "东方玄幻"},
      {"a／b／c", "a", "b / c"},
      {"a-b/c", "a-b", "c"},  // "/" is preferred although "-" comes first in the text
      {"a—b>c", "a", "b>c"},
      {"科幻→星际文明", "科幻", "星际文明"},
      {"a>b", "a", "b"},
      {"a//b", "a", "b"},  // empty parts are dropped
      {"玄幻/", "玄幻", ""},
      {"/", "", ""},
      {" / ／ ", "／", ""},  // only the first separator found is used
      {"", "", ""},
      {"  ", "", ""},
      {"都市言情·甜宠", "都市言情·甜宠", ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    auto [major, theme] = split_genre_label(row.label);
    EXPECT_EQ(major, row.major);
    EXPECT_EQ(theme, row.theme);
  }
}

}  // namespace
}  // namespace vellumor::application
