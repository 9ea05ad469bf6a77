/*
 * Checks that filling placeholders replaces a double-braced name only when the map holds it,
 * copies other text through as written, and that the name test accepts ASCII identifiers only.
 */
#include "common/text/plain_placeholders.h"

#include <gtest/gtest.h>

namespace vellumor::text {
namespace {

TEST(PlainPlaceholdersTest, FillsKnownNamesAndLeavesEverythingElseAsWritten) {
  // The value of "place" itself looks like a placeholder, so a second pass over the output would
  // put in the value of "secret" and fail the first row.
  const std::map<std::string, std::string> values = {
      {"hero", "林舟"}, {"place", "{{secret}}"}, {"secret", "不该出现"}, {"n", "3"}};
  struct Case {
    const char* label;
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"plain", "{{hero}}到了{{ place }}", "林舟到了{{secret}}"},  // a value is not scanned again
      {"unknown", "{{villain}}与{{hero}}", "{{villain}}与林舟"},
      {"expression", "{{ n + 1 }}{{ hero|upper }}", "{{ n + 1 }}{{ hero|upper }}"},
      {"engine tags", "{% include '/etc/passwd' %}{{n}}", "{% include '/etc/passwd' %}3"},
      {"nested open", "{{{{hero}}}}", "{{林舟}}"},
      {"unclosed", "结尾{{hero", "结尾{{hero"},
      {"empty", "{{}}", "{{}}"},
  };
  for (const auto& c : kCases) EXPECT_EQ(fill_plain_placeholders(c.in, values), c.out) << c.label;
}

TEST(PlainPlaceholdersTest, NamesAreAsciiIdentifiers) {
  for (const char* name : {"a", "_x", "chapter_2"}) EXPECT_TRUE(is_placeholder_name(name)) << name;
  // Each string breaks the rule in its own way: empty, leading digit, hyphen, dot, non-ASCII
  // letters, inner blank.
  for (const char* name : {"", "2x", "a-b", "a.b", "角色", "a b"})
    EXPECT_FALSE(is_placeholder_name(name)) << name;
}

}  // namespace
}  // namespace vellumor::text
