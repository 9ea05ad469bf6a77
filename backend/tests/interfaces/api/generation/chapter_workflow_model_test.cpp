// The chapter workflow on the real program with a scripted model on
// loopback: the streamed chapter is the model's prose, the outline extension
// the model's outline, and the stream stores nothing.

#include <string>
#include <vector>

#include "interfaces/api/model_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

using ChapterWorkflowModelTest = ModelHttpTest;

TEST_F(ChapterWorkflowModelTest, StreamedChapterAndExtendedOutlineAreTheModelsAnswers) {
  create_novel("wf");
  const std::string answer = "他推门出去，雨很大。\n\n她在门后说：“别走。”";
  answer_with(answer);
  const auto frames = post_stream("/api/v1/novels/wf/generate-chapter-stream",
                                  Json{{"chapter_number", 2}, {"outline", "雨夜出城"}});
  ASSERT_FALSE(frames.empty());
  const Json& done = frames.back();
  ASSERT_EQ(done.value("type", ""), "done") << Json(frames).dump();
  EXPECT_EQ(done["content"], answer);
  EXPECT_EQ(done["chars"], 23);
  EXPECT_EQ(done["output_tokens"], 15);
  // Both stages reached the model, the script first.
  int streamed = 0;
  for (const auto& request : server_->requests()) {
    if (request.path == kChat && nlohmann::json::parse(request.body).value("stream", false)) ++streamed;
  }
  EXPECT_EQ(streamed, 2);
  EXPECT_FALSE(db().fetch_one("SELECT id FROM chapters WHERE novel_id = ? AND number = 2", nlohmann::json::array({"wf"})));

  answer_with("1. 出城\n2. 遇敌");
  const auto outlines = call("POST", "/api/v1/novels/wf/outline/extend", Json{{"from_chapter", 3}, {"count", 1}});
  ASSERT_EQ(outlines.status, 200) << outlines.body.dump();
  EXPECT_EQ(outlines.body["outlines"], Json::array({"1. 出城\n2. 遇敌"}));

  // A structured answer is no outline: the seed stands.
  answer_with("{\"outline\": \"x\"}");
  const auto seeded = call("POST", "/api/v1/novels/wf/outline/extend", Json{{"from_chapter", 4}, {"count", 1}});
  EXPECT_EQ(seeded.body["outlines"][0], "第4章：承接前情，推进主线与人物节拍；保持人设与叙事节奏一致。");
}

}  // namespace
