/*
 * Checks how an outline is compared with stored character settings, and how the result types
 * validate their fields. Detection finds the names in the outline, looks up each one's state by id
 * and sets the stored magic or weapon against what the outline's keywords imply. A mismatch
 * becomes an annotation with the expected and the actual value. The constructors of the annotation
 * and the generation result throw on the first broken field.
 */
#include "application/chapter_craft/dtos/conflict_detection_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dtos/generation_result.h"

namespace vellumor::application::chapter_craft {
namespace {

using nlohmann::json;

// Flattens annotations to "id:expected>actual;" so that one string comparison covers their number,
// order and values. A field that is not set reads as empty text.
std::string annotations_text(const std::vector<GhostAnnotation>& annotations) {
  std::string text;
  for (const auto& annotation : annotations) {
    text += annotation.entity_id.value_or("") + ":" + annotation.expected.value_or("") + ">" +
            annotation.actual.value_or("") + ";";
  }
  return text;
}

TEST(ConflictDetectionTest, KeywordsAgainstStoredSettings) {
  struct Row {
    const char* name;
    const char* outline;
    json states;
    std::vector<std::pair<std::string, std::string>> names;
    const char* found;
  };
  // A keyword stands for a value, and a setting agrees when its text contains that value: 拔剑 gives
  // 剑, which 长剑 contains, while 开枪 gives 枪, which it does not. 雷电 gives 雷系, and 雷电系 does not
  // contain that as one piece, so it is reported. Keywords apply to each named character: 射箭 gives
  // 弓, which suits 林舟 but not 沈雁.
  const Row kRows[] = {
      {"ice against a fireball",
       "林舟抬手一记火球",
       {{"c1", {{"magic_type", "冰系"}}}},
       {{"林舟", "c1"}},
       "c1:冰系>火系;"},
      {"a dual setting holds the element",
       "林舟抬手一记火球",
       {{"c1", {{"magic_type", "火系冰系双修"}}}},
       {{"林舟", "c1"}},
       ""},
      {"two fire keywords give two annotations",
       "林舟的火球化作火焰",
       {{"c1", {{"magic_type", "水系"}}}},
       {{"林舟", "c1"}},
       "c1:水系>火系;c1:水系>火系;"},
      {"雷电 against 雷系 agrees",
       "林舟召来雷电",
       {{"c1", {{"magic_type", "雷系"}}}},
       {{"林舟", "c1"}},
       ""},
      {"雷电 against 雷电系 is compared as 雷系",
       "林舟召来雷电",
       {{"c1", {{"magic_type", "雷电系"}}}},
       {{"林舟", "c1"}},
       "c1:雷电系>雷系;"},
      {"a long sword may be drawn",
       "林舟拔剑",
       {{"c1", {{"weapon", "长剑"}}}},
       {{"林舟", "c1"}},
       ""},
      {"a gun against a sword",
       "林舟开枪",
       {{"c1", {{"武器", "长剑"}}}},
       {{"林舟", "c1"}},
       "c1:长剑>枪;"},
      {"the keywords are not tied to a name",
       "林舟与沈雁同时射箭",
       {{"c1", {{"weapon", "弓"}}}, {"c2", {{"weapon", "剑"}}}},
       {{"林舟", "c1"}, {"沈雁", "c2"}},
       "c2:剑>弓;"},
      {"a Latin name in another case",
       "ALICE casts 火球",
       {{"a1", {{"magic_type", "冰系"}}}},
       {{"Alice", "a1"}},
       "a1:冰系>火系;"},
      {"a name without a state gives nothing",
       "林舟火球",
       {{"c9", {{"magic_type", "冰系"}}}},
       {{"林舟", "c1"}},
       ""},
      {"a setting that is no text is not compared",
       "林舟火球",
       {{"c1", {{"magic_type", json::array({"冰系"})}}}},
       {{"林舟", "c1"}},
       ""},
      {"no states at all", "林舟火球", json::object(), {{"林舟", "c1"}}, ""},
  };
  const ConflictDetectionService service;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(annotations_text(service.detect(row.outline, row.states, row.names)), row.found);
  }
  const auto first = service.detect("林舟抬手一记火球", kRows[0].states, kRows[0].names);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].message, "设定库中 林舟 为 [冰系]，此处使用了 [火系]");
  EXPECT_EQ(first[0].to_json()["type"], "setting_conflict");
  // Index 6 is the gun row, so a row inserted above it would change what is tested here.
  EXPECT_EQ(service.detect("林舟开枪", kRows[6].states, kRows[6].names)[0].message,
            "设定库中 林舟 的武器为 [长剑]，此处使用了 [枪]");
}

// Several rows break more than one field, and only the first in order is reported: type, severity
// and message must be filled before the allowed values are checked, type ahead of severity.
TEST(GhostAnnotationTest, RejectsBrokenFieldsInOrder) {
  const struct {
    const char* type;
    const char* severity;
    const char* message;
    const char* error;
  } kRows[] = {
      {"", "", "", "type cannot be empty"},
      {"other", "", "", "severity cannot be empty"},
      {"other", "info", "", "message cannot be empty"},
      {"typo", "fatal", "m",
       "type must be one of ['setting_conflict', 'character_inconsistency', 'timeline_error', "
       "'other']"},
      {"other", "fatal", "m", "severity must be one of ['info', 'warning', 'error']"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.error);
    try {
      GhostAnnotation(row.type, row.severity, row.message);
      FAIL();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), row.error);
    }
  }
}

// The first row breaks all three fields and reports the content, the second reports the tokens
// ahead of the context. Zero tokens are accepted, so the third row gets as far as the empty
// context.
TEST(GenerationResultTest, ChecksContentTokensAndContextInOrder) {
  const struct {
    const char* content;
    int tokens;
    const char* context;
    const char* error;
  } kRows[] = {
      {" \n ", -1, "", "生成的正文为空，请点「重试」；若一再出现，请检查模型设置或换一个模型"},
      {"正文", -1, "", "模型返回的用量有误（令牌数为负），本次结果未被采用，请重试"},
      {"正文", 0, "", "context_used cannot be empty"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.error);
    try {
      GenerationResult(row.content, {}, row.context, row.tokens);
      FAIL();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), row.error);
    }
  }
  const GenerationResult made("正文", {}, "语境", 12);
  EXPECT_TRUE(made.ghost_annotations.empty());
  EXPECT_TRUE(made.style_warnings.empty());
  // Having no warnings is written as an empty array, not as null or a missing key.
  EXPECT_EQ(made.to_json()["style_warnings"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
