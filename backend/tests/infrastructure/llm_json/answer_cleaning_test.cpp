#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infrastructure/llm_json/answer_cleaning.h"

namespace vellumor::llm_json {
namespace {

struct Case {
  const char* name;
  std::string raw;
  std::string expected;
};

TEST(AnswerCleaningTest, EveryAnswerLosesTokensReasoningAndLeadingBlankLines) {
  const std::vector<Case> cases = {
      {"clean text stays", "　　他推门而入。\n\n屋里很暗。", "　　他推门而入。\n\n屋里很暗。"},
      {"end tokens", "他推门而入。<|im_end|>\n<|endoftext|>", "他推门而入。"},
      {"token inside a value", R"({"id": "capital_city<|endoftext|>"}<|im_end|>)",
       R"({"id": "capital_city"})"},
      {"sentence end token", "第一段。</s>\n\n第二段。<｜end▁of▁sentence｜>",
       "第一段。\n\n第二段。"},
      {"a lone angle bracket stays", "a < b，且 <名字> 未定", "a < b，且 <名字> 未定"},
      {"think block", "<think>\n先想想动机\n</think>\n\n他推门而入。", "他推门而入。"},
      {"thinking block mid-answer", "甲。<thinking>推理</thinking>乙。", "甲。乙。"},
      {"closing tag only", "先想想动机……\n</think>\n他推门而入。", "他推门而入。"},
      {"unclosed block at the start is all reasoning", "<think>想了很久却被截断", ""},
      {"leading blank lines, indentation kept", "\n\n   \n　　他推门而入。  \n",
       "　　他推门而入。"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(clean_answer(row.raw), row.expected) << row.name;
  }
}

TEST(AnswerCleaningTest, ProseLosesItsChatWrappingButNotItsText) {
  const std::vector<Case> cases = {
      {"preamble and sign-off lines",
       "好的，下面是第1章正文：\n\n他推门而入。\n\n屋里很暗。\n\n（本章完）\n希望你喜欢！",
       "他推门而入。\n\n屋里很暗。"},
      {"sign-off on the last line", "以下是正文：\n他推门而入。屋里很暗。（本章完）希望你喜欢",
       "他推门而入。屋里很暗。"},
      {"offer to revise", "他推门而入。\n\n---\n如需修改请告诉我。", "他推门而入。"},
      {"all of it together", "<think>想</think>\n\n好的，这是续写的内容：\n他推门而入。<|im_end|>",
       "他推门而入。"},
      {"a line of prose that starts like a reply stays", "好的，他说，我这就去。\n他推门而入。",
       "好的，他说，我这就去。\n他推门而入。"},
      {"dialogue that hopes stays inside the text", "“希望你平安。”她说。\n他推门而入。",
       "“希望你平安。”她说。\n他推门而入。"},
      {"wrapping alone is kept rather than emptied", "好的，下面是正文：", "好的，下面是正文："},
      {"prose that opens and ends like a reply stays",
       "当然，下面的人都不知道。\n他推门而入。\n希望还在。\n如果你回来，我就等你。",
       "当然，下面的人都不知道。\n他推门而入。\n希望还在。\n如果你回来，我就等你。"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(clean_prose_answer(row.raw), row.expected) << row.name;
  }
}

// However the stream is cut into pieces, what passes is the clean answer, and
// no reasoning is ever passed on.
TEST(AnswerCleaningTest, AStreamPassesTheSameCleanTextWhateverItsPieces) {
  const std::vector<std::string> answers = {
      "\n\n<think>先想想动机</think>\n\n他推门而入。<|im_end|>屋里很暗。</s>",
      "甲 < 乙，<名字>。<|endoftext|>",
      "<|im_start|>assistant\n他推门而入。",
      "<think>想了很久却被截断",
  };
  for (const auto& answer : answers) {
    for (std::size_t size = 1; size <= 9; ++size) {
      StreamingAnswerCleaner cleaner;
      std::string passed;
      for (std::size_t at = 0; at < answer.size(); at += size) {
        const std::string piece = cleaner.feed(answer.substr(at, size));
        EXPECT_EQ(piece.find("想"), std::string::npos) << answer << " / " << size;
        passed += piece;
      }
      passed += cleaner.finish();
      EXPECT_EQ(passed, clean_answer(answer)) << answer << " / piece size " << size;
    }
  }
}

}  // namespace
}  // namespace vellumor::llm_json
