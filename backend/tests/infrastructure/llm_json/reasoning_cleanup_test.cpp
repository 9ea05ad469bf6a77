/*
 * Checks that strip_reasoning_artifacts removes paired reasoning markers with their content, then
 * an analysis preface at the start of what is left. Text without a closing marker or a following
 * line is kept, so an answer is not swallowed whole.
 */
#include "infrastructure/llm_json/reasoning_cleanup.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumor::llm_json {
namespace {

struct CleanupCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ReasoningCleanupTest, RemovesEachKindOfReasoningBlock) {
  // Matching is shortest first: a greedy match would also remove 中 between two think blocks. The
  // preface goes only when it opens the text and a line break follows; a leading newline is enough
  // to keep it. Blocks are removed earlier, so <think>x</think>分析：a\nb leaves just b.
  const CleanupCase kCases[] = {
      {"redacted reasoning", "<redacted_reasoning>想想</redacted_reasoning>正文", "正文"},
      {"think", "<think>\n推理\n</think>\n正文", "\n正文"},
      {"think with bars mixed", "<think|>a</think>b<think>c</think|>d", "bd"},
      {"thinking tag", "前<thinking>x</thinking>后", "前后"},
      {"bracket thinking any case", "[THINKING]x[/Thinking]正文", "正文"},
      {"reason comment any case", "<!--  Reason -->x<!--/REASON  -->正文", "正文"},
      {"bold thinking", "**Thinking** 想法 **END   thinking**正文", "正文"},
      {"bold end needs a blank", "**thinking**x**endthinking**正文",
       "**thinking**x**endthinking**正文"},
      {"shortest match", "<think>a</think>中<think>b</think>尾", "中尾"},
      {"unclosed marker stays", "<think>没有结束\n正文", "<think>没有结束\n正文"},
      {"think is case exact", "<THINK>x</THINK>正文", "<THINK>x</THINK>正文"},
      {"preface with blank line", "我来分析一下：\n\n{\"a\": 1}", "{\"a\": 1}"},
      {"preface keyword forms", "Analysis: 先看\n正文", "正文"},
      {"full-width colon preface", "分析：先看\n正文", "正文"},
      {"one-line preface stays", "分析：只有一行", "分析：只有一行"},
      {"preface not at the start stays", "\n我来分析一下\n正文", "\n我来分析一下\n正文"},
      {"preface right after a think block", "<think>x</think>分析：a\nb", "b"},
      {"empty", "", ""},
  };
  for (const CleanupCase& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(strip_reasoning_artifacts(row.input), row.expected);
  }
}

}  // namespace
}  // namespace vellumor::llm_json
