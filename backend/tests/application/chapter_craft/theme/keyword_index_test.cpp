// The one-pass keyword search answers exactly what a substring search per
// keyword answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/chapter_craft/theme/keyword_index.h"

namespace vellumor::application::chapter_craft {
namespace {

// The index reports, for all keywords at once, which of them occur in a text. The test holds it to
// a plain find per keyword.
TEST(KeywordIndexTest, AgreesWithASearchPerKeyword) {
  // Results are addressed by position in this list. The empty keyword keeps its position but must
  // never count as found, though find would match it anywhere.
  const std::vector<std::string> keywords = {"打", "对决", "boss", "PVP", "", "不死不休", "对峙"};
  const KeywordIndex index(keywords);
  // The texts include keywords cut short, case variants and broken UTF-8, so matching has to work
  // on raw bytes.
  const char* kTexts[] = {
      "",           "午后喝茶", "他打了个哈欠", "与宿敌对决", "挑战世界BOSS", "挑战世界boss",
      "pvp 与 PVP", "不死不",   "末尾不死不休", "对",         "\xE5\xAF",     "abc\xFF对峙"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    const std::vector<bool> seen = index.occurring(text);
    bool any = false;
    for (std::size_t id = 0; id < keywords.size(); ++id) {
      const bool expected =
          !keywords[id].empty() && std::string(text).find(keywords[id]) != std::string::npos;
      EXPECT_EQ(seen[id], expected) << keywords[id];
      any = any || expected;
    }
    EXPECT_EQ(index.contains_any(text), any);
  }
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
