/*
 * Checks the chain that turns a model's raw planning reply into JSON. Wrapping is stripped, the
 * outer value is located, a truncated text is closed, and the parser combines these steps or
 * explains why nothing could be read. The last two tests cover the live preview, which parses a
 * reply while it is still growing and uses a trust check and a score to judge the partial tree.
 * Most tests are tables of input and expected output, with the input as the trace so that a
 * failing row names itself.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "application/planning/planning_json.h"

using namespace vellumor::application;
using nlohmann::ordered_json;

namespace {

TEST(PlanningJsonTest, SanitiserKeepsTheFencedJsonAndDropsReasoning) {
  // The first row has JSON inside the reasoning as well, which must not be taken for the answer.
  // The third row has an unclosed fence and comes back still truncated: this step strips wrapping
  // and leaves repair to later ones. The fourth row loses its terminal colour codes.
  const struct {
    const char* raw;
    const char* expected;
  } kRows[] = {
      {"<think>先想一想 {\"x\": 1}</think>\n```json\n{\"a\": 1}\n```\n后记", "{\"a\": 1}"},
      {"说明\n```\n[1, 2]\n```", "[1, 2]"},
      {"```json\n{\"a\": 1", "{\"a\": 1"},
      {"\x1b[31;1m{\"a\": 2}\x1b[0m", "{\"a\": 2}"},
      {"  {\"a\": 3}  ", "{\"a\": 3}"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(sanitize_llm_json_output(row.raw), row.expected);
  }
}

TEST(PlanningJsonTest, OuterValueStartsAtTheFirstBraceAndBalancesOutsideStrings) {
  // A brace wins over an earlier bracket, so a list of objects yields just its first object; a
  // list is returned when there is no brace at all. An object that never closes is returned up to
  // the end of the text, ready for repair, and text without JSON is returned as it is.
  const struct {
    const char* text;
    const char* expected;
  } kRows[] = {
      // Brackets in the prose before the object are not the value.
      {"见 [注1] 如下 {\"a\": [1]} 尾", "{\"a\": [1]}"},
      {"[{\"a\": 1}, {\"b\": 2}]", "{\"a\": 1}"},
      {"[1, [2]] 后文", "[1, [2]]"},
      {"{\"t\": \"含 } 与 \\\" 的标题\"} 尾", "{\"t\": \"含 } 与 \\\" 的标题\"}"},
      {"{\"a\": {\"b\": 1}", "{\"a\": {\"b\": 1}"},
      {"没有 JSON", "没有 JSON"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(extract_planning_json_value(row.text), row.expected);
  }
}

TEST(PlanningJsonTest, ClosingRepairClosesOrCutsBack) {
  // In the last row closing alone gives "tru}", which does not parse. Cutting at the comma before
  // "b" and closing again gives {"a": 1}, so a damaged member is lost and the ones before it
  // survive.
  const struct {
    const char* text;
    const char* expected;
  } kRows[] = {
      {"{\"a\": 1}", "{\"a\": 1}"},
      {"", ""},
      // Cut inside a string of a nested list: quote, list, object.
      {"{\"parts\": [{\"title\": \"第一", "{\"parts\": [{\"title\": \"第一\"}]}"},
      // A trailing comma before the cut goes.
      {"{\"a\": [1, 2,", "{\"a\": [1, 2]}"},
      // A broken last element is cut back to the previous comma.
      {"{\"a\": 1, \"b\": tru", "{\"a\": 1}"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(repair_json_string(row.text), row.expected);
  }
}

TEST(PlanningJsonTest, ClosingRepairGivesUpAfterFifteenCutBacks) {
  // Sixteen broken members: fifteen cut-backs leave one, so nothing parses
  // and the closed whole text comes back.
  std::string text = "{\"ok\": 1";
  // The bare x is not valid JSON, so every added member needs a cut-back of its own.
  for (int index = 0; index < 16; ++index) text += ", \"k" + std::to_string(index) + "\": x";
  EXPECT_EQ(repair_json_string(text), text + "}");
  std::string fewer = "{\"ok\": 1";
  // Fourteen broken members stay within the limit of fifteen, so the cuts reach the intact first
  // member.
  for (int index = 0; index < 14; ++index) fewer += ", \"k" + std::to_string(index) + "\": x";
  EXPECT_EQ(repair_json_string(fewer), "{\"ok\": 1}");
}

TEST(PlanningJsonTest, ParseChainAnswersAnyKindOrExplainsTheFailure) {
  EXPECT_EQ(parse_planning_reply("好的：```json\n{\"parts\": []}\n```"),
            ordered_json({{"parts", ordered_json::array()}}));
  // A list is as good a result as an object, and the missing bracket is added before parsing.
  EXPECT_EQ(parse_planning_reply("[1, 2"), ordered_json({1, 2}));
  // Single quotes and a trailing comma are tolerated too, though strict JSON allows neither.
  EXPECT_EQ(parse_planning_reply("{'a': 1,}"), ordered_json({{"a", 1}}));
  try {
    parse_planning_reply("   ");
    FAIL() << "blank answer parsed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), kPlanningEmptyResponse);
  }
  try {
    parse_planning_reply("<think>只有推理</think>");
    FAIL() << "reasoning-only answer parsed";
  } catch (const std::runtime_error& error) {
    // Searching backwards from position 0 makes this a prefix check. The length 19 counts
    // characters: 7 for the opening tag, 4 for the text and 8 for the closing tag; in bytes it
    // would be 27.
    EXPECT_EQ(std::string(error.what())
                  .rfind("LLM response was stripped to empty after sanitization. Raw content "
                         "length: 19, first 500 chars: <think>",
                         0),
              0u)
        << error.what();
  }
}

TEST(PlanningJsonTest, PreviewTakesOnlyTrustworthyTrees) {
  const std::string complete =
      R"({"parts": [{"title": "第一部", "volumes": [{"title": "第一卷", "acts": [{"title": "开端"}]}]}]})";
  ASSERT_TRUE(try_parse_parts_from_llm_buffer(complete));
  // One part, one volume and one act score 2 + 3 + 5.
  EXPECT_EQ(macro_incremental_tree_score(*try_parse_parts_from_llm_buffer(complete)), 10);
  // Too short to try.
  EXPECT_FALSE(try_parse_parts_from_llm_buffer(R"({"parts": [{"title": "部"}]})"));
  // Ends inside a title: not repaired, and the strict parse fails.
  EXPECT_FALSE(try_parse_parts_from_llm_buffer(complete.substr(0, complete.size() - 20) +
                                               "{\"title\": \"第二"));
  // Ends with "}": the repairer closes it, but the act title is a one-character fragment.
  EXPECT_FALSE(try_parse_parts_from_llm_buffer(
      R"({"parts": [{"title": "第一部", "volumes": [{"title": "第一卷", "acts": [{"title": "开"}])"));
}

TEST(PlanningJsonTest, TrustAndScoreTables) {
  // Trust and score are independent. An empty title is trusted but scores 0, while a title of one
  // character after trimming is taken for a fragment and spoils trust. An entry that is not an
  // object also spoils trust, yet the valid part beside it still scores 2. The fifth row adds up
  // as 2 + 3 + 2 × 5 = 15.
  const struct {
    const char* parts;
    bool trusted;
    int score;
  } kRows[] = {
      {R"([])", false, 0},
      {R"([{"title": "第一部"}])", true, 2},
      {R"([{"title": ""}])", true, 0},
      {R"([{"title": " 部 "}])", false, 0},
      {R"([{"title": "第一部", "volumes": [{"title": "卷一", "acts": [{"title": "甲乙"}, {"title": "丙丁"}]}]}])",
       true, 15},
      {R"([{"title": "第一部", "volumes": ["卷"]}])", false, 2},
      {R"(["部", {"title": "第二部"}])", false, 2},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.parts);
    const ordered_json parts = ordered_json::parse(row.parts);
    EXPECT_EQ(incremental_macro_parts_trustworthy(parts), row.trusted);
    EXPECT_EQ(macro_incremental_tree_score(parts), row.score);
  }
  // A null in place of the list scores 0 and does not throw.
  EXPECT_EQ(macro_incremental_tree_score(nullptr), 0);
}

}  // namespace
