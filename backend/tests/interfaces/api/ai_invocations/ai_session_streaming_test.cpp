// Background attempts of AI sessions against a model endpoint on loopback
// that streams in the real wire format: the text grows in the attempt while
// the session generates, blank answers fail, overlapping requests keep what
// the author decided, and a crash leaves nothing "generating".

#include <fake_model_server/fake_model_server.h>
#include <fake_model_server/wire.h>

#include "interfaces/api/ai_invocations/ai_session_http.h"

namespace {

using Json = nlohmann::ordered_json;
using vellumor::fake_model::FakeModelServer;
using vellumor::fake_model::Reply;
namespace wire = vellumor::fake_model::wire;

constexpr const char* kChat = "/v1/chat/completions";

class AiSessionStreamingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FakeModelServer();
    backend_ = new AiSessionBackend();
    ASSERT_TRUE(backend_->start()) << backend_->process().stderr_text();
    Json profile = {{"id", "main"},
                    {"name", "测试配置"},
                    {"base_url", server_->base_url() + "/v1"},
                    {"api_key", "sk-test-0123456789"},
                    {"model", "fake-model"},
                    {"use_legacy_chat_completions", true}};
    auto saved = backend_->call("PUT", "/api/v1/llm-control",
                                {{"active_profile_id", "main"}, {"profiles", {profile}}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete server_;
  }

  // Streams `pieces`, each after `delay_ms`.
  static void answer_with(const std::vector<std::string>& pieces, int delay_ms = 0) {
    server_->on("POST", kChat, {Reply::sse(wire::chat_stream(pieces), delay_ms)});
  }

  // A session of its own chapter, created and waiting for review.
  static std::string review_session(int chapter_number) {
    backend_->create_novel("ai-stream-" + std::to_string(chapter_number));
    auto created =
        backend_->create(chapter_prose_request("ai-stream-" + std::to_string(chapter_number), 1));
    EXPECT_EQ(created.status, 200) << created.body.dump();
    return created.body["session"]["id"];
  }

  static std::string attempt_status(const Json& read) { return read["attempt"]["status"]; }

  static inline FakeModelServer* server_ = nullptr;
  static inline AiSessionBackend* backend_ = nullptr;
};

TEST_F(AiSessionStreamingTest, StreamedTextArrivesInTheAttemptWhileTheSessionGenerates) {
  const auto& api = *backend_;
  answer_with({"雨下得很急。", "守门人举起灯。", "车帘后没有人说话。"}, 400);
  const std::string id = review_session(1);
  ASSERT_EQ(api.act(id, "resume").body["next_action"], "generating");

  auto partial = api.wait_for(id, [](const Json& body) {
    return body["session"]["status"] == "generating" &&
           !body["attempt"]["content"].get<std::string>().empty();
  });
  EXPECT_EQ(partial.body["next_action"], "generating");
  EXPECT_EQ(attempt_status(partial.body), "running");

  auto done = api.wait_for_action(id, "acceptance_required");
  EXPECT_EQ(done.body["attempt"]["content"], "雨下得很急。守门人举起灯。车帘后没有人说话。");
  EXPECT_EQ(attempt_status(done.body), "succeeded");
  const auto request = server_->requests(kChat).back().json();
  EXPECT_EQ(request["stream"], true);
}

// A blank answer must never be accepted: committed, it would replace a
// chapter with nothing.
TEST_F(AiSessionStreamingTest, WhitespaceStreamFailsTheAttemptAndRetryIsAllowed) {
  const auto& api = *backend_;
  answer_with({"  ", "\n\n", " "});
  const std::string id = review_session(2);
  api.act(id, "resume");
  auto failed =
      api.wait_for(id, [](const Json& body) { return body["session"]["status"] == "failed"; });
  EXPECT_EQ(failed.body["next_action"], "none");
  EXPECT_EQ(attempt_status(failed.body), "failed");
  EXPECT_EQ(failed.body["attempt"]["error"], "模型返回了空内容，请重试或换用其他模型");

  // Adopting it is a conflict with the session's state, not a server error.
  auto accepted = api.act(id, "accept", {{"attempt_id", failed.body["attempt"]["id"]}});
  EXPECT_EQ(accepted.status, 409);
  EXPECT_EQ(accepted.body["detail"], "只有成功的 attempt 可以被采纳");

  answer_with({"第二次写出了正文。"});
  auto retried = api.act(id, "retry", {{"resumed_by", "user"}});
  ASSERT_EQ(retried.status, 200) << retried.body.dump();
  EXPECT_EQ(retried.body["next_action"], "generating");
  auto done = api.wait_for_action(id, "acceptance_required");
  EXPECT_EQ(done.body["attempt"]["content"], "第二次写出了正文。");
  EXPECT_EQ(done.body["session"]["attempts"].size(), 2u);
}

TEST_F(AiSessionStreamingTest, RejectThenDraftEditThenResumeCallsWithTheDraft) {
  const auto& api = *backend_;
  answer_with({"第一稿。"});
  const std::string id = review_session(3);
  api.act(id, "resume");
  auto first = api.wait_for_action(id, "acceptance_required");

  auto rejected = api.act(id, "reject", {{"attempt_id", first.body["attempt"]["id"]}});
  ASSERT_EQ(rejected.status, 200) << rejected.body.dump();
  EXPECT_EQ(rejected.body["next_action"], "cancelled");
  EXPECT_EQ(rejected.body["decision"]["decision"], "rejected");
  EXPECT_EQ(rejected.body["decision"]["accept_content"], false);
  EXPECT_EQ(api.get(id).body["next_action"], "pre_call_review_required");

  auto saved =
      api.act(id, "prompt-draft", {{"system_template", "你是惜字如金的执笔者，只写白描。"}}, "PUT");
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  answer_with({"第二稿。"});
  ASSERT_EQ(api.act(id, "resume").body["next_action"], "generating");
  auto second = api.wait_for_action(id, "acceptance_required");
  EXPECT_EQ(second.body["attempt"]["content"], "第二稿。");
  const std::string sent = server_->requests(kChat).back().body;
  EXPECT_NE(sent.find("惜字如金"), std::string::npos);

  // Committing a rejection ends the session cancelled.
  auto cancelled = api.act(id, "commits", {{"decision_id", rejected.body["decision"]["id"]}});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body.dump();
  EXPECT_EQ(cancelled.body["session"]["status"], "cancelled");
  EXPECT_EQ(cancelled.body["next_action"], "none");
}

// The background attempt used to write back the copy of the session it
// loaded at its start, undoing a reject that came in while it streamed.
TEST_F(AiSessionStreamingTest, RejectDuringGenerationStandsAfterTheAttemptEnds) {
  const auto& api = *backend_;
  answer_with({"慢慢地", "写", "完了。"}, 500);
  const std::string id = review_session(4);
  const std::string attempt_id = api.act(id, "resume").body["attempt"]["id"];
  auto rejected = api.act(id, "reject", {{"attempt_id", attempt_id}});
  ASSERT_EQ(rejected.status, 200) << rejected.body.dump();

  auto finished =
      api.wait_for(id, [](const Json& body) { return body["attempt"]["status"] == "succeeded"; });
  EXPECT_EQ(finished.body["attempt"]["content"], "慢慢地写完了。");
  EXPECT_EQ(finished.body["session"]["status"], "awaiting_pre_call_review");
  EXPECT_EQ(finished.body["next_action"], "pre_call_review_required");
  EXPECT_EQ(finished.body["decision"]["decision"], "rejected");
}

// The background attempts share a few threads. They used to share one queue
// too, so a book with many calls in flight kept another book's call waiting
// behind all of them; each book now has its own turn, as the other
// background work does.
TEST_F(AiSessionStreamingTest, AnotherBooksAttemptIsNotQueuedBehindOneBooksAttempts) {
  const auto& api = *backend_;
  answer_with({"一字", "一句", "写完。"}, 1500);
  backend_->create_novel("ai-busy-book");
  std::vector<std::string> busy;
  for (int chapter = 1; chapter <= 4; ++chapter) {
    auto created = api.create(chapter_prose_request("ai-busy-book", chapter));
    ASSERT_EQ(created.status, 200) << created.body.dump();
    busy.push_back(created.body["session"]["id"]);
  }
  backend_->create_novel("ai-other-book");
  auto other = api.create(chapter_prose_request("ai-other-book", 1));
  ASSERT_EQ(other.status, 200) << other.body.dump();
  const std::string other_id = other.body["session"]["id"];

  for (const auto& id : busy) ASSERT_EQ(api.act(id, "resume").body["next_action"], "generating");
  ASSERT_EQ(api.act(other_id, "resume").body["next_action"], "generating");
  api.wait_for(other_id, [](const Json& body) {
    return !body["attempt"]["content"].get<std::string>().empty();
  });
  // The busy book holds at most all threads but one: its last call still waits.
  int waiting = 0;
  for (const auto& id : busy) {
    if (api.get(id).body["attempt"]["content"].get<std::string>().empty()) ++waiting;
  }
  EXPECT_GE(waiting, 1);
  for (const auto& id : busy) api.wait_for_action(id, "acceptance_required");
  EXPECT_EQ(api.wait_for_action(other_id, "acceptance_required").body["attempt"]["content"],
            "一字一句写完。");
}

// Restarts the program. A graceful stop asks the running attempt to end and
// records what it had, instead of leaving it to the next start.
TEST_F(AiSessionStreamingTest, ShutdownWhileGeneratingRecordsTheAttemptInterrupted) {
  auto& api = *backend_;
  answer_with({"先写下的一句。", "后面的句子。"}, 1000);
  const std::string id = review_session(6);
  ASSERT_EQ(api.act(id, "resume").body["next_action"], "generating");
  api.wait_for(
      id, [](const Json& body) { return !body["attempt"]["content"].get<std::string>().empty(); });
  EXPECT_EQ(api.process().stop(SIGTERM), 0);
  // Recorded by the stopping program itself, before any new start.
  EXPECT_EQ(api.sql("SELECT status FROM ai_invocation_sessions WHERE id = '" + id + "'"),
            std::vector<std::string>{"failed"});
  ASSERT_TRUE(api.start()) << api.process().stderr_text();

  auto read = api.get(id);
  EXPECT_EQ(read.body["session"]["status"], "failed");
  EXPECT_EQ(read.body["attempt"]["error"], "interrupted");
  EXPECT_EQ(read.body["attempt"]["content"], "先写下的一句。");
}

// Last: it restarts the program. A session left "generating" by a crash
// used to stay so for ever, since resume and retry refuse that status.
TEST_F(AiSessionStreamingTest, RestartWhileGeneratingLeavesTheSessionFailedAndRetryWorks) {
  auto& api = *backend_;
  answer_with({"开头。", "永远等不到的结尾。"}, 3000);
  const std::string id = review_session(5);
  ASSERT_EQ(api.act(id, "resume").body["next_action"], "generating");
  api.kill();
  ASSERT_TRUE(api.start()) << api.process().stderr_text();

  auto read = api.get(id);
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(read.body["session"]["status"], "failed");
  EXPECT_EQ(read.body["next_action"], "none");
  EXPECT_EQ(attempt_status(read.body), "failed");
  EXPECT_EQ(read.body["attempt"]["error"], "interrupted");

  answer_with({"重启后写成。"});
  ASSERT_EQ(api.act(id, "retry").body["next_action"], "generating");
  auto done = api.wait_for_action(id, "acceptance_required");
  EXPECT_EQ(done.body["attempt"]["content"], "重启后写成。");
}

}  // namespace
