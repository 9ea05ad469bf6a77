/*
 * Checks how short prose lines are joined into running text by aggregate_inline_prose_fragments.
 * Line length, closing punctuation and hard breaks such as dialogue decide whether a line joins
 * its neighbour. The strip_and_aggregate variant removes reasoning blocks before joining.
 */
#include "infrastructure/llm_json/prose_fragments.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumor::llm_json {
namespace {

// Takes a string because a Chinese character is several UTF-8 bytes and cannot be a char fill.
std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int idx = 0; idx < count; ++idx) out += piece;
  return out;
}

struct ProseCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ProseFragmentsTest, JoinsShortLinesAndKeepsTheRest) {
  // 51 characters plus the full stop make 52, the longest line still joined by default; one more
  // stays alone. In bytes both are far longer, so the limit must count characters.
  const std::string line52 = repeat("字", 51) + "。";
  const std::string line53 = repeat("字", 52) + "。";
  const ProseCase kCases[] = {
      {"full stop becomes a comma", "他推开门。\n屋里很冷。", "他推开门，屋里很冷。"},
      {"joined directly after a colon-like mark", "他说道：\n走吧、\n快", "他说道：走吧、快"},
      {"plain join", "风停了\n雪还在下", "风停了，雪还在下"},
      {"dialogue line is a hard break", "他说：\n「走吧。」", "他说：\n「走吧。」"},
      {"other hard breaks", "一\n※注\n(\\旁白)\n(/旁白)\n“引”\n二",
       "一\n※注\n(\\旁白)\n(/旁白)\n“引”\n二"},
      {"a 52-character line is joined", "开始。\n" + line52, "开始，" + line52},
      {"a 53-character line stays alone", "开始。\n" + line53, "开始。\n" + line53},
      {"ellipsis loses its last dot", "他沉默了……\n然后笑了", "他沉默了…，然后笑了"},
      {"paragraphs keep one blank line", "第一段。\n\n\n\n第二段。", "第一段。\n\n第二段。"},
      {"comma runs collapse", "好，，，吧", "好，吧"},
      {"indentation and CR LF", "\xE3\x80\x80\xE3\x80\x80他来了。\r\n  她走了。\r第三行  ",
       "他来了，她走了，第三行"},
      {"blank line inside a paragraph ends the run", "一。\n   \n二。", "一。\n二。"},
      {"blank input unchanged", " \n\t ", " \n\t "},
  };
  for (const ProseCase& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(aggregate_inline_prose_fragments(row.input), row.expected);
  }
}

TEST(ProseFragmentsTest, HonoursTheThresholdAndStripsReasoning) {
  // With a limit of 3, the first line has 4 characters counting its full stop, so nothing is
  // joined.
  EXPECT_EQ(aggregate_inline_prose_fragments("一二三。\n四五。", /*short_line_max_chars=*/3),
            "一二三。\n四五。");
  EXPECT_EQ(strip_and_aggregate_prose_fragments("<think>草稿</think>他来了。\n她走了。"),
            "他来了，她走了。");
}

}  // namespace
}  // namespace vellumor::llm_json
