// A streamed macro plan ends its model call once its client leaves, a second
// stream for the same book follows the plan already running, and a running
// plan ends with the server instead of holding its shutdown.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fake = vellumor::fake_model;

// A macro plan of one part, one volume and three acts, as the model writes it.
std::string plan_text() {
  Json acts = Json::array();
  for (int number = 1; number <= 3; ++number) {
    acts.push_back({{"number", number},
                    {"title", "第" + std::to_string(number) + "幕"},
                    {"description", "本幕推进主要冲突。"},
                    {"estimated_chapters", 10},
                    {"narrative_goal", "推进"}});
  }
  const Json volume = {{"number", 1}, {"title", "第一卷"}, {"description", "开局"}, {"acts", acts}};
  return Json{
      {"parts",
       {{{"number", 1}, {"title", "第一部"}, {"description", "起"}, {"volumes", {volume}}}}}}
      .dump();
}

// `count` pieces, never cut inside a character.
std::vector<std::string> pieces(const std::string& text, std::size_t count) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t index = 1; index <= count && start < text.size(); ++index) {
    std::size_t end = index == count ? text.size() : text.size() * index / count;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

class PlanningTaskLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.start());
    ASSERT_TRUE(backend_.wait_ready(60.0)) << backend_.stderr_text();
    const Json profile = {{"id", "main"},
                          {"name", "主配置"},
                          {"base_url", model_.base_url() + "/v1"},
                          {"api_key", "sk-test-0123456789"},
                          {"model", "fake-model"},
                          {"use_legacy_chat_completions", true}};
    ASSERT_EQ(post("/api/v1/llm-control",
                   Json{{"active_profile_id", "main"}, {"profiles", {profile}}}, "PUT"),
              200);
    ASSERT_EQ(
        post("/api/v1/novels/", Json{{"novel_id", "life"}, {"title", "书"}, {"author", "作者"}}),
        201);
  }

  int post(const std::string& path, const Json& body, const std::string& method = "POST") {
    httplib::Client client = backend_.client();
    const auto result = method == "PUT" ? client.Put(path, body.dump(), "application/json")
                                        : client.Post(path, body.dump(), "application/json");
    return result ? result->status : 0;
  }

  Json progress() {
    httplib::Client client = backend_.client();
    const auto result = client.Get("/api/v1/planning/novels/life/macro/progress");
    return result ? Json::parse(result->body)["data"] : Json();
  }

  // Polls the progress record until `done` holds or `limit` passes.
  template <typename Condition>
  Json wait_for(Condition done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    Json current = progress();
    while (!done(current) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      current = progress();
    }
    return current;
  }

  TempDir dir_;
  BackendProcess backend_{dir_.path()};
  fake::FakeModelServer model_;
};

// Thirty clients that opened a macro stream and left kept thirty model calls
// streaming to their last piece, four at a time, while other books waited.
TEST_F(PlanningTaskLifetimeTest, AClientLeavingCancelsThePlansModelCall) {
  const std::string text = plan_text();
  // Sixty pieces half a second apart: half a minute of model output.
  model_.on("POST", "/v1/chat/completions",
            {fake::Reply::sse(fake::wire::chat_stream(pieces(text, 60)), 500)});

  httplib::Client client = backend_.client();
  std::string received;
  client.Get("/api/v1/planning/novels/life/macro/stream", [&](const char* data,
                                                              std::size_t length) {
    received.append(data, length);
    return received.find("event: chunk\n") == std::string::npos;  // leave once the model is writing
  });
  ASSERT_NE(received.find("event: chunk\n"), std::string::npos) << received;

  const Json ended =
      wait_for([](const Json& p) { return p["status"] == "completed" || p["status"] == "failed"; },
               std::chrono::seconds(60));
  EXPECT_EQ(ended["status"], "failed") << ended.dump().substr(0, 300);
  EXPECT_NE(ended["llm_stream_text"], text);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (model_.abandoned_streams() == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(model_.abandoned_streams(), 1u);  // the model's stream was left, not read to its end
  EXPECT_EQ(model_.count("/v1/chat/completions"), 1u);
}

// Reads a whole macro stream; returns what arrived.
std::string read_stream(const BackendProcess& backend, const std::string& path) {
  httplib::Client client = backend.client();
  client.set_read_timeout(60, 0);
  std::string received;
  client.Get(path, [&](const char* data, std::size_t length) {
    received.append(data, length);
    return true;
  });
  return received;
}

TEST_F(PlanningTaskLifetimeTest, ASecondStreamForTheSameBookFollowsThePlanAlreadyRunning) {
  const std::string text = plan_text();
  model_.on("POST", "/v1/chat/completions",
            {fake::Reply::sse(fake::wire::chat_stream(pieces(text, 20)), 200)});
  const std::string path = "/api/v1/planning/novels/life/macro/stream";
  std::string first;
  std::thread reader([&] { first = read_stream(backend_, path); });
  const Json running =
      wait_for([](const Json& p) { return !p["llm_stream_text"].get<std::string>().empty(); },
               std::chrono::seconds(30));
  ASSERT_EQ(running["status"], "running") << running.dump().substr(0, 300);
  const std::string second = read_stream(backend_, path);
  reader.join();

  EXPECT_NE(first.find("event: done\n"), std::string::npos) << first.substr(0, 400);
  EXPECT_NE(second.find("event: done\n"), std::string::npos) << second.substr(0, 400);
  // The follower got the whole model text too, replayed from the start.
  std::string replayed;
  for (std::size_t at = second.find("event: chunk\ndata: "); at != std::string::npos;
       at = second.find("event: chunk\ndata: ", at + 1)) {
    const std::size_t start = at + std::string_view("event: chunk\ndata: ").size();
    replayed += Json::parse(second.substr(start, second.find('\n', start) - start))["text"]
                    .get<std::string>();
  }
  EXPECT_EQ(replayed, text);
  EXPECT_EQ(model_.count("/v1/chat/completions"), 1u);  // one plan, two streams
}

TEST_F(PlanningTaskLifetimeTest, APlanStillStreamingEndsWhenTheServerStops) {
  // Sixty pieces half a second apart: half a minute of model output.
  model_.on("POST", "/v1/chat/completions",
            {fake::Reply::sse(fake::wire::chat_stream(pieces(plan_text(), 60)), 500)});
  ASSERT_EQ(
      post("/api/v1/planning/novels/life/macro/generate",
           Json{{"target_chapters", 30},
                {"structure", {{"parts", 1}, {"volumes_per_part", 1}, {"acts_per_volume", 3}}}}),
      202);
  const Json streaming =
      wait_for([](const Json& p) { return !p["llm_stream_text"].get<std::string>().empty(); },
               std::chrono::seconds(30));
  ASSERT_FALSE(streaming["llm_stream_text"].get<std::string>().empty());

  const auto asked = Clock::now();
  EXPECT_EQ(backend_.stop(SIGTERM, 25.0), 0);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));
}

TEST_F(PlanningTaskLifetimeTest, AStreamCutByTheServerStopEndsWithTheCancelledFrame) {
  // A streamed plan cut short by the server's stop ended without a word, so
  // the page kept waiting for a plan that would never come.
  model_.on("POST", "/v1/chat/completions",
            {fake::Reply::sse(fake::wire::chat_stream(pieces(plan_text(), 60)), 500)});
  std::string received;
  std::thread reader([&] {
    httplib::Client client = backend_.client();
    client.set_read_timeout(60, 0);
    client.Get("/api/v1/planning/novels/life/macro/stream",
               [&](const char* data, std::size_t length) {
                 received.append(data, length);
                 return true;
               });
  });
  const Json streaming =
      wait_for([](const Json& p) { return !p["llm_stream_text"].get<std::string>().empty(); },
               std::chrono::seconds(30));
  ASSERT_FALSE(streaming["llm_stream_text"].get<std::string>().empty());
  EXPECT_EQ(backend_.stop(SIGTERM, 25.0), 0);
  reader.join();
  const std::string last = "event: error\ndata: {\"message\":\"规划已取消\"}\n\n";
  ASSERT_GE(received.size(), last.size()) << received;
  EXPECT_EQ(received.substr(received.size() - last.size()), last) << received;
}

}  // namespace
