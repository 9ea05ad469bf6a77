// The gateway that answers like the keyless mock, asked to write the asked
// length: a benchmark's book then stores a chapter's worth of its own prose
// per chapter, where the mock's one marked sample made every chapter alike.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text/word_count.h"
#include "fake_model_server/mock_gateway/mock_answers.h"

namespace {

namespace fm = vellumor::fake_model;
using nlohmann::json;

std::string answer_of(const fm::Handler& handler, const std::string& system,
                      const std::string& user) {
  fm::RecordedRequest request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.body = json{{"model", "m"},
                      {"messages", json::array({{{"role", "system"}, {"content", system}},
                                                {{"role", "user"}, {"content", user}}})}}
                     .dump();
  const fm::Reply reply = handler(request);
  EXPECT_EQ(reply.status, 200);
  return json::parse(reply.body)["choices"][0]["message"]["content"].get<std::string>();
}

TEST(MockGatewayProseTest,
     ProseNodesWriteTheAskedLengthEachCallItsOwnAndStructuredCallsStayTheMocks) {
  const fm::Handler asked = fm::mock_answering_chat({}, fm::MockProse::kAskedLength);
  const fm::Handler sample = fm::mock_answering_chat({});
  const std::string chapter_system = "你负责写出一章完整的正文。";
  const auto chapter_user = [](const std::string& outline, int words) {
    return "【大纲】" + outline + "\n请写出本章正文，篇幅约 " + std::to_string(words) + " 字。";
  };
  for (const int words : {500, 1000, 3000}) {
    SCOPED_TRACE(words);
    const std::string prose = answer_of(asked, chapter_system, chapter_user("渡口夜谈", words));
    const auto counted = vellumor::text::count_words(prose);
    EXPECT_GE(counted, words);
    EXPECT_LE(counted, words + 40);
    EXPECT_EQ(prose.find("示例"), std::string::npos);
  }
  // The mock plans every chapter alike: two chapters' prompts may match.
  const std::string first = answer_of(asked, chapter_system, chapter_user("渡口夜谈", 1000));
  EXPECT_NE(answer_of(asked, chapter_system, chapter_user("渡口夜谈", 1000)), first);
  EXPECT_NE(answer_of(asked, chapter_system, chapter_user("祠堂对质", 1000)), first);
  EXPECT_NE(answer_of(sample, chapter_system, chapter_user("渡口夜谈", 1000)).find("示例"),
            std::string::npos);

  // A beat asks its own length, and a structured call gets the mock's JSON.
  const std::string beat =
      answer_of(asked, "你正在按节拍逐段写一章正文。", "请接着写出这一节拍的正文，篇幅约 300 字。");
  EXPECT_GE(vellumor::text::count_words(beat), 300);
  const std::string memory_system = "你是长篇小说的记忆整理员。";
  const std::string structured = answer_of(asked, memory_system, "本章正文：他拔剑。");
  EXPECT_EQ(structured, answer_of(sample, memory_system, "本章正文：他拔剑。"));
  EXPECT_TRUE(json::accept(structured));
}

}  // namespace
