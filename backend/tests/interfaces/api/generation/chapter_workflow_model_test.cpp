// The chapter workflow on the real program with a scripted model on
// loopback: the streamed chapter is the model's prose, the outline extension
// the model's outline, and the stream stores nothing.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fake_model_server/damage.h"
#include "infrastructure/llm/prose_continuation.h"
#include "interfaces/api/model_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

using ChapterWorkflowModelTest = ModelHttpTest;

// The shortest chapter target a book can have: a third of it is 167 words.
const nlohmann::ordered_json kShortChapters = {{"target_words_per_chapter", 500}};

// `text` `times` over, joined by blank lines.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i == 0 ? "" : "\n\n") + text;
  return out;
}

TEST_F(ChapterWorkflowModelTest, StreamedChapterAndExtendedOutlineAreTheModelsAnswers) {
  create_novel("wf", kShortChapters);
  // 225 words.
  const std::string answer = repeated("他推门出去，雨很大。\n\n她在门后说：“别走。”", 15);
  answer_with(answer);
  const auto frames = post_stream("/api/v1/novels/wf/generate-chapter-stream",
                                  Json{{"chapter_number", 2}, {"outline", "雨夜出城"}});
  ASSERT_FALSE(frames.empty());
  const Json& done = frames.back();
  ASSERT_EQ(done.value("type", ""), "done") << Json(frames).dump();
  EXPECT_EQ(done["content"], answer);
  EXPECT_EQ(done["chars"], 373);
  EXPECT_EQ(done["output_tokens"], 248);
  // Both stages reached the model, the script first.
  int streamed = 0;
  for (const auto& request : server_->requests()) {
    if (request.path == kChat && nlohmann::json::parse(request.body).value("stream", false))
      ++streamed;
  }
  EXPECT_EQ(streamed, 2);
  EXPECT_FALSE(db().fetch_one("SELECT id FROM chapters WHERE novel_id = ? AND number = 2",
                              nlohmann::json::array({"wf"})));

  answer_with("1. 出城\n2. 遇敌");
  const auto outlines =
      call("POST", "/api/v1/novels/wf/outline/extend", Json{{"from_chapter", 3}, {"count", 1}});
  ASSERT_EQ(outlines.status, 200) << outlines.body.dump();
  EXPECT_EQ(outlines.body["outlines"], Json::array({"1. 出城\n2. 遇敌"}));

  // A structured answer is no outline: the seed stands.
  answer_with("{\"outline\": \"x\"}");
  const auto seeded =
      call("POST", "/api/v1/novels/wf/outline/extend", Json{{"from_chapter", 4}, {"count", 1}});
  EXPECT_EQ(seeded.body["outlines"][0],
            "第4章：承接前情，推进主线与人物节拍；保持人设与叙事节奏一致。");
}

// Prose the model stopped midway (its length stop, a dropped stream) is
// continued where it stopped and shown as it arrives; a model that always
// stops midway is asked a bounded number of times and the chapter stays a
// draft said to be cut off, never "done".
TEST_F(ChapterWorkflowModelTest, ProseStoppedMidwayIsContinuedOrKeptAsACutOffDraft) {
  namespace damage = vellumor::fake_model::damage;
  // With the rest, 180 words.
  const std::string first = repeated("他推门出去，雨很大。", 21) + "\n\n她在门后说：“别";
  const std::string rest = "走。”他没有回头。";
  struct Case {
    const char* name;
    damage::Damaged prose;                       // the first prose answer
    std::vector<damage::Damaged> continuations;  // in order; the last repeats
    bool whole;
  };
  const Case cases[] = {
      {"length stop", {first, true}, {{"好的，接着写：\n门后说：“别" + rest}}, true},
      {"dropped", {first, false, true}, {{rest}}, true},
      {"always cut", {first, true}, {{"走。", true}, {"他没有回头，", true}}, false},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create_novel(std::string("cut-") + std::to_string(number), kShortChapters);
    auto fresh = std::make_shared<std::atomic<int>>(0);
    auto continued = std::make_shared<std::atomic<int>>(0);
    server_->on("POST", kChat,
                [c, fresh, continued](const vellumor::fake_model::RecordedRequest& request) {
                  const bool stream = request.json().value("stream", false);
                  if (request.body.find(vellumor::llm::kContinuationMarker) != std::string::npos) {
                    const std::size_t at =
                        std::min<std::size_t>((*continued)++, c.continuations.size() - 1);
                    return damage::chat_reply(c.continuations[at], stream);
                  }
                  // The director's script first, whole; then the prose.
                  if ((*fresh)++ == 0)
                    return damage::chat_reply(damage::Damaged{"一、场景：雨夜"}, stream);
                  return damage::chat_reply(c.prose, stream);
                });
    const auto frames =
        post_stream("/api/v1/novels/cut-" + std::to_string(number) + "/generate-chapter-stream",
                    Json{{"chapter_number", 1}, {"outline", "雨夜出城"}});
    ++number;
    ASSERT_FALSE(frames.empty());
    std::string shown;
    for (std::size_t at = 0; at + 1 < frames.size(); ++at) {
      const Json& frame = frames[at];
      if (frame.value("type", "") == "chunk" && frame.value("stage", "") == "prose")
        shown += frame["text"].get<std::string>();
      EXPECT_NE(frame.value("type", ""), "done") << "only the last frame may be done";
    }
    const Json& last = frames.back();
    if (c.whole) {
      ASSERT_EQ(last.value("type", ""), "done") << Json(frames).dump();
      EXPECT_EQ(last["content"], first + rest);
      EXPECT_EQ(shown, first + rest) << "the stream shows the continued text as it arrives";
      EXPECT_EQ(continued->load(), 1);
    } else {
      ASSERT_EQ(last.value("type", ""), "error") << Json(frames).dump();
      EXPECT_EQ(last["cut_off"], true);
      EXPECT_EQ(
          last["message"].get<std::string>().rfind("正文撰写失败：模型的回答没写完就停止了", 0), 0u)
          << last["message"];
      EXPECT_EQ(last["partial_content"], first + "走。他没有回头，");
      EXPECT_EQ(continued->load(), vellumor::llm::kMaxProseContinuations)
          << "a bounded number of calls";
    }
    EXPECT_EQ(fresh->load(), 2) << "the script and the prose, each asked once";
  }
}

}  // namespace
