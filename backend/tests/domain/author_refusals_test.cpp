/*
 * Checks the wording of the messages that domain records give when they refuse bad data. Both
 * tests walk a table of builders that should throw, turn each into its message through
 * refusal_text, and test that message for a required phrase and for words an author should not
 * meet. The first table covers values passed to constructors, the second covers stored rows and
 * list texts being read back. The second also splits the message at its bracket, since technical
 * detail is allowed there and nowhere before it.
 */
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/causality/causal_edge.h"
#include "domain/chapter/chapter_content.h"
#include "domain/chapter/word_count.h"
#include "domain/consistency/consistency_checker.h"
#include "domain/foreshadowing/foreshadowing.h"
#include "domain/ports/generation_config.h"
#include "domain/ports/generation_result.h"
#include "domain/ports/prompt.h"
#include "domain/ports/token_usage.h"
#include "domain/shared/identifiers.h"
#include "domain/shared/record_fields.h"
#include "domain/structure/chapter_element.h"
#include "domain/structure/chapter_scene.h"
#include "domain/structure/story_node.h"
#include "domain/timeline/timeline_registry.h"

namespace vellumor::domain {
namespace {

// The checks of the records a request builds end up as the text of its answer, and so on the
// author's screen: each says in Chinese what is wrong and what to do, never a field name or a
// programmer's comparison.
struct Refusal {
  // Names the case in failure output, since the message under test may be empty or shared by
  // several cases.
  const char* what;
  std::function<void()> build;
  // A fragment that must occur in the message: anywhere in it for the first test, at its very
  // start for the second.
  const char* says;
};

// Catches std::invalid_argument and nothing else, so a record that throws another type ends the
// test with an unexpected exception instead of passing on its wording.
std::string refusal_text(const std::function<void()>& build) {
  try {
    build();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  // Reached when the build is accepted. An empty text contains none of the expected phrases, so a
  // check that stops refusing shows up as a failure.
  return "";
}

TEST(AuthorRefusalsTest, EveryRecordCheckTellsTheAuthorInChineseWhatToDo) {
  // Besides blanks, the cases take values just past a limit: chapter 0 where counting starts at 1,
  // a count of -1, a strength of 1.5 where 1 is the top.
  const std::vector<Refusal> refusals = {
      {"blank book id", [] { NovelId(""); }, "书的编号为空"},
      {"blank chapter id", [] { ChapterId(" "); }, "章节编号为空"},
      {"blank character id", [] { CharacterId(""); }, "角色编号为空"},
      {"negative word count", [] { WordCount(-1); }, "字数不能为负数"},
      {"blank chapter text", [] { ChapterContent("  "); }, "章节正文为空"},
      {"blank user prompt", [] { Prompt("系统", " "); }, "用户提示词渲染后为空"},
      {"blank system prompt", [] { Prompt("", "用户"); }, "系统提示词不能为空"},
      {"blank model answer", [] { GenerationResult("", TokenUsage(1, 1)); }, "模型返回的正文为空"},
      {"negative token count", [] { TokenUsage(-1, 0); }, "令牌数为负"},
      {"temperature out of range", [] { GenerationConfig("", 100, 3.0); },
       "温度须在 0.0 到 2.0 之间"},
      {"foreshadowing without description",
       [] { Foreshadowing("f", 1, " ", ImportanceLevel::kHigh); }, "描述不能为空"},
      {"foreshadowing before chapter 1",
       [] { Foreshadowing("f", 0, "线索", ImportanceLevel::kHigh); }, "埋设章节须从第 1 章起"},
      {"consistency issue without description",
       [] { Issue(IssueType::kTimelineError, Severity::kMinor, " ", 1); }, "描述不能为空"},
      {"consistency issue at chapter 0",
       [] { Issue(IssueType::kTimelineError, Severity::kMinor, "矛盾", 0); }, "须从第 1 章起"},
      {"timeline event without text", [] { TimelineEvent("e", 1, " ", "第三天", "relative"); },
       "时间线事件不能为空"},
      {"timeline event of unknown kind", [] { TimelineEvent("e", 1, "渡河", "第三天", "soon"); },
       "时间类型只能是"},
      {"causal strength out of range",
       [] { CausalEdge("c", "n", "起", 1, CausalType::kCauses, "果", std::nullopt, 1.5); },
       "因果强度须在 0 到 1 之间"},
  };
  // Matches one three-byte UTF-8 character with a lead byte from E4 to E9, which spans U+4000 to
  // U+9FFF and so the common Chinese characters. For example 章 is E7 AB A0. The regex works on
  // bytes, so the character has to be spelled out as three classes.
  const std::regex cjk("[\\xE4-\\xE9][\\x80-\\xBF][\\x80-\\xBF]");
  // Finds snake_case names such as novel_id, the comparison sign, and two English words typical of
  // programmers' messages. A lone lowercase word without an underscore is let through.
  const std::regex identifier("[a-z]+_[a-z_]+|>=|must|cannot");
  for (const Refusal& refusal : refusals) {
    const std::string text = refusal_text(refusal.build);
    EXPECT_NE(text.find(refusal.says), std::string::npos) << refusal.what << ": " << text;
    EXPECT_TRUE(std::regex_search(text, cjk)) << refusal.what << ": " << text;
    EXPECT_FALSE(std::regex_search(text, identifier)) << refusal.what << ": " << text;
    EXPECT_NE(text.find("请"), std::string::npos) << refusal.what << " says what to do: " << text;
  }
}

// A stored row that cannot be read back fails the page that loads it: the
// author reads what is damaged and what to do; the reader's finding (a field
// name, a value) follows in brackets for a bug report.
TEST(AuthorRefusalsTest, AStoredRecordThatCannotBeReadSaysWhatIsDamagedAndWhatToDo) {
  using Json = nlohmann::ordered_json;
  const std::vector<Refusal> refusals = {
      {"record without keys",
       [] {
         // Neither of the two required keys is present, and the refusal must come from require
         // itself.
         record_fields::require(Json::object(), {"id", "novel_id"});
       },
       "记录的存储数据已损坏"},
      {"node without title",
       [] {
         // The row has five keys and lacks a title, so the reader has to refuse it instead of
         // building a node without one.
         StoryNode::from_dict(Json{{"id", "x"},
                                   {"novel_id", "n"},
                                   {"node_type", "act"},
                                   {"number", 1},
                                   {"order_index", 0}});
       },
       "叙事结构节点的存储数据已损坏"},
      {"node with unreadable list", [] { StoryNode::parse_list_text("not json"); },
       "叙事结构节点的存储数据已损坏"},
      {"node with a map for a list", [] { StoryNode::parse_list_text("{}"); },
       "叙事结构节点的存储数据已损坏"},
      {"scene without number",
       [] {
         ChapterScene::from_dict(Json{{"id", "s"}, {"chapter_id", "c"}});
       },
       "场景的存储数据已损坏"},
      {"scene with unreadable cast", [] { ChapterScene::parse_characters_text("[1, 2"); },
       "场景的存储数据已损坏"},
      {"scene with a cast of texts", [] { ChapterScene::parse_characters_text(R"(["甲"])"); },
       "场景的存储数据已损坏"},
      {"chapter element without kind",
       [] {
         // The expected opening is the general word for a record, the same as for a bare require,
         // while nodes and scenes name themselves.
         ChapterElement::from_dict(Json{{"id", "e"}});
       },
       "记录的存储数据已损坏"},
  };
  // Missing and Invalid are added to the earlier pattern because an English finding may be quoted
  // in the brackets but must not leak into the lead.
  const std::regex identifier("[a-z]+_[a-z_]+|>=|must|cannot|Missing|Invalid");
  for (const Refusal& refusal : refusals) {
    const std::string text = refusal_text(refusal.build);
    // Searching backwards from position 0 can match at position 0 alone, so this asks whether the
    // message starts with the phrase.
    EXPECT_EQ(text.rfind(refusal.says, 0), 0u) << refusal.what << ": " << text;
    // Takes the part before the first full-width bracket. Without a bracket, find gives npos and
    // the whole message is held to the stricter rule.
    const std::string lead = text.substr(0, text.find("（"));
    EXPECT_FALSE(std::regex_search(lead, identifier)) << refusal.what << ": " << text;
    EXPECT_NE(lead.find("请重试"), std::string::npos)
        << refusal.what << " says what to do: " << text;
    // The advice has two halves, and both must stand before the bracket: try again, and the word
    // for a backup.
    EXPECT_NE(lead.find("备份"), std::string::npos) << refusal.what << " says what to do: " << text;
    // The closing bracket takes three bytes in UTF-8, so its length is taken from the string and
    // not assumed to be 1.
    EXPECT_EQ(text.substr(text.size() - std::string("）").size()), "）")
        << refusal.what << " ends with its finding: " << text;
  }
}

}  // namespace
}  // namespace vellumor::domain
