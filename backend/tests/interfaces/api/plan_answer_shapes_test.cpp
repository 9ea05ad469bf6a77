// Plan and bible answers in the shapes real models give them, on the real
// backend program with its model a fake server on loopback: an act plan
// under a wrapper key is read through, one without a chapter list is named
// as such, a plan written in English is shown with a Chinese warning, and a
// model silent before its first piece is heard to be waited on.

#include <sstream>
#include <string>
#include <vector>

#include "fake_model_server/damage.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "manuscript_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fake = vellumor::fake_model;
using fake::damage::Mode;

// One server-sent event: its name and its data.
struct Event {
  std::string name;
  Json data;
};

std::vector<Event> events_of(const std::string& body) {
  std::vector<Event> events;
  std::string name;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("event: ", 0) == 0) name = line.substr(7);
    if (line.rfind("data: ", 0) != 0) continue;
    events.push_back({name, Json::parse(line.substr(6), nullptr, false)});
    name.clear();
  }
  return events;
}

std::string three_chapter_plan() {
  Json chapters = Json::array();
  const char* titles[] = {"渡口夜雨", "旧友来信", "山门问剑"};
  for (int number = 1; number <= 3; ++number) {
    chapters.push_back({{"number", number},
                        {"title", titles[number - 1]},
                        {"main_event", "林岚在第" + std::to_string(number) +
                                           "章里追查师父失踪的线索，并与旧敌正面交锋"},
                        {"handoff_from_previous", "承接上一章留下的疑问，林岚决定继续追查下去"},
                        {"handoff_to_next", "留下新的悬念，把追查的方向交给下一章去揭开"}});
  }
  return Json{{"chapters", chapters}}.dump();
}

class PlanAnswerShapesTest : public ManuscriptHttpTest {
 protected:
  // Books planned by the keyless mock before any model is configured.
  static void SetUpTestSuite() {
    ManuscriptHttpTest::SetUpTestSuite();
    for (const char* id : {"shape-wrapped", "shape-unnamed", "shape-english", "shape-chinese"}) {
      create_novel(id);
      const auto planned =
          call("POST", std::string("/api/v1/novels/") + id + "/structure/create-default",
               Json{{"total_chapters", 30}});
      ASSERT_EQ(planned.status, 200) << planned.body.dump();
    }
  }

  static void use_model(const fake::FakeModelServer& server) {
    const Json profile = {{"id", "main"},
                          {"name", "主配置"},
                          {"base_url", server.base_url() + "/v1"},
                          {"api_key", "sk-test-0123456789"},
                          {"model", "fake-model"},
                          {"use_legacy_chat_completions", true}};
    const auto saved = call("PUT", "/api/v1/llm-control",
                            Json{{"active_profile_id", "main"}, {"profiles", {profile}}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
  }

  static Answer plan_act(const std::string& novel_id, const fake::damage::Damaged& answer) {
    fake::FakeModelServer server;
    server.on("POST", "/v1/chat/completions", [answer](const fake::RecordedRequest& request) {
      return fake::damage::chat_reply(answer, request.json().value("stream", false));
    });
    use_model(server);
    return call("POST", "/api/v1/planning/acts/act-" + novel_id + "-1/chapters/generate",
                Json{{"chapter_count", 3}});
  }
};

// Fault: an act plan under one wrapper key read as a plan of no chapters
// ("章节规划不完整/被截断：模型给出 0 章"), and so did an answer that was no
// plan at all.
TEST_F(PlanAnswerShapesTest, AnActPlanIsReadThroughItsWrapperAndOneWithoutChaptersIsNamed) {
  const auto wrapped =
      plan_act("shape-wrapped", fake::damage::apply(Mode::kWrapperKey, three_chapter_plan()));
  ASSERT_EQ(wrapped.status, 200) << wrapped.body.dump();
  ASSERT_EQ(wrapped.body["chapters"].size(), 3u) << wrapped.body.dump();
  EXPECT_EQ(wrapped.body["chapters"][2]["title"], "山门问剑");
  EXPECT_FALSE(wrapped.body.contains("language_warning"));

  const auto unnamed = plan_act(
      "shape-unnamed",
      fake::damage::apply(std::vector<Mode>{},
                          R"({"plan": "第一章渡口夜雨，第二章旧友来信，第三章山门问剑"})"));
  EXPECT_EQ(unnamed.status, 502) << unnamed.body.dump();
  EXPECT_EQ(unnamed.body["code"], "MODEL_ANSWER_UNUSABLE");
  EXPECT_EQ(unnamed.body.value("message", ""),
            "幕级章节规划失败：模型的回答里没有章节列表（chapters），请重新生成");
}

// Fault: a plan in English was shown and stored as if it were the book's.
TEST_F(PlanAnswerShapesTest, AnEnglishActPlanIsShownWithAChineseWarning) {
  const auto english =
      plan_act("shape-english", fake::damage::apply(Mode::kEnglish, three_chapter_plan()));
  ASSERT_EQ(english.status, 200) << english.body.dump();
  const std::string warning = english.body.value("language_warning", "");
  EXPECT_EQ(warning.rfind("本幕章节规划大部分不是中文（中文字符只占 0%）", 0), 0u) << warning;
  EXPECT_NE(warning.find("「模型设置」"), std::string::npos) << warning;

  const auto chinese =
      plan_act("shape-chinese", fake::damage::apply(std::vector<Mode>{}, three_chapter_plan()));
  ASSERT_EQ(chinese.status, 200) << chinese.body.dump();
  EXPECT_FALSE(chinese.body.contains("language_warning")) << chinese.body.dump();
}

TEST_F(PlanAnswerShapesTest, AnEnglishMacroPlanEndsItsStreamWithAChineseWarning) {
  create_novel("shape-macro");
  const std::string plan =
      Json{{"parts",
            {{{"title", "第一部 渡海"},
              {"description", "少年林岚渡海寻师，在海上结识同伴并卷入一场旧日恩怨"},
              {"volumes",
               {{{"title", "第一卷 启程"},
                 {"description", "离开故乡，踏上寻找师父的漫长旅途"},
                 {"acts",
                  {{{"title", "第一幕 渡口"},
                    {"description", "渡口夜雨，初遇追兵"},
                    {"estimated_chapters", 6}}}}}}}}}}}
          .dump();
  fake::FakeModelServer server;
  const auto english = fake::damage::apply(Mode::kEnglish, plan);
  server.on("POST", "/v1/chat/completions", [english](const fake::RecordedRequest& request) {
    return fake::damage::chat_reply(english, request.json().value("stream", false));
  });
  use_model(server);

  httplib::Client client = backend_->client();
  client.set_read_timeout(120, 0);
  const auto streamed = client.Get("/api/v1/planning/novels/shape-macro/macro/stream");
  ASSERT_TRUE(streamed);
  const auto events = events_of(streamed->body);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().name, "done") << streamed->body.substr(0, 2000);
  const std::string warning = events.back().data.value("language_warning", "");
  EXPECT_EQ(warning.rfind("宏观规划大部分不是中文", 0), 0u) << warning;
}

// Fault: the setup guide showed an English cast as 已生成 while the autopilot refused English
// prose; the bible stream now holds the cast to the same rule and ends with a Chinese error.
TEST_F(PlanAnswerShapesTest, AnEnglishCastEndsTheBibleStreamWithAChineseError) {
  create_novel("shape-english-cast");
  const std::string cast =
      Json{{"characters",
            {{{"name", "林岚"},
              {"role", "主角"},
              {"description", "渡海寻师的少年，沉默寡言却心思缜密，习惯独自面对一切"}}}}}
          .dump();
  const auto english = fake::damage::apply(Mode::kEnglish, cast);
  fake::FakeModelServer server;
  server.on("POST", "/v1/chat/completions", [english](const fake::RecordedRequest& request) {
    return fake::damage::chat_reply(english, request.json().value("stream", false));
  });
  use_model(server);

  httplib::Client client = backend_->client();
  client.set_read_timeout(120, 0);
  const auto streamed =
      client.Post("/api/v1/bible/novels/shape-english-cast/generate-stream?stage=characters", "",
                  "application/json");
  ASSERT_TRUE(streamed);
  const auto events = events_of(streamed->body);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().name, "error") << streamed->body.substr(0, 2000);
  const std::string message = events.back().data.value("message", "");
  EXPECT_NE(message.find("生成的人物大部分不是中文"), std::string::npos) << message;
  EXPECT_NE(message.find("换用能写中文的模型"), std::string::npos) << message;
  for (const Event& event : events) EXPECT_NE(event.name, "done");
}

// Fault: with a model silent for a while before its first piece the bible
// stream sent nothing, and the wizard looked hung.
TEST_F(PlanAnswerShapesTest, TheBibleStreamSaysItWaitsForASilentModel) {
  create_novel("shape-silent");
  const std::string cast = Json{{"characters",
                                 {{{"name", "林岚"},
                                   {"role", "主角"},
                                   {"description", "渡海寻师的少年，沉默寡言却心思缜密"}}}}}
                               .dump();
  fake::damage::Options options;
  options.first_byte_delay_ms = 3500;  // longer than the waiting heartbeat's interval
  const auto silent = fake::damage::apply(Mode::kFirstByteDelay, cast, options);
  fake::FakeModelServer server;
  server.on("POST", "/v1/chat/completions", [silent](const fake::RecordedRequest& request) {
    return fake::damage::chat_reply(silent, request.json().value("stream", false));
  });
  use_model(server);

  httplib::Client client = backend_->client();
  client.set_read_timeout(120, 0);
  const auto streamed = client.Post(
      "/api/v1/bible/novels/shape-silent/generate-stream?stage=characters", "", "application/json");
  ASSERT_TRUE(streamed);
  const auto events = events_of(streamed->body);
  std::size_t heartbeat = events.size();
  std::size_t first_character = events.size();
  for (std::size_t index = 0; index < events.size(); ++index) {
    if (events[index].name == "heartbeat" && heartbeat == events.size()) heartbeat = index;
    if (events[index].name == "data" && events[index].data.value("type", "") == "character" &&
        first_character == events.size()) {
      first_character = index;
    }
  }
  ASSERT_LT(heartbeat, events.size()) << streamed->body.substr(0, 2000);
  EXPECT_EQ(events[heartbeat].data["message"], "等待模型响应");
  EXPECT_EQ(events[heartbeat].data["stage"], "characters");
  ASSERT_LT(first_character, events.size()) << streamed->body.substr(0, 2000);
  EXPECT_LT(heartbeat, first_character) << "the beat comes while the model is silent";
}

}  // namespace
