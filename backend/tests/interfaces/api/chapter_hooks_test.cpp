// The chapter routes with the ports of other subsystems handed to the
// manuscript module (fakes), in-process over a real database file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/novels/manuscript_hooks.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/app/application.h"
#include "interfaces/composition/backend_services.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::interfaces {
namespace {

using Json = nlohmann::ordered_json;

// Stands in for the micro-beat store and writes each call down as one string, such as "h1#1 []"
// for an empty list on chapter 1, so a test can compare the whole call at once.
struct FakeMicroBeats : application::MicroBeatStore {
  void patch_chapter_micro_beats(const std::string& novel_id, int number,
                                 const std::string& beats) override {
    // Throws before the call is recorded, so a failed store leaves calls as it was.
    if (fail) throw std::runtime_error("knowledge store down");
    calls.push_back(novel_id + "#" + std::to_string(number) + " " + beats);
  }
  bool fail = false;
  std::vector<std::string> calls;
};

// Records what is scheduled after a save instead of doing any work. Missing beats are written as
// "-", which keeps them apart from an empty string.
struct FakeAftermath : application::ChapterAftermath {
  void schedule_after_chapter_saved(const std::string& novel_id, int number, std::string content,
                                    const std::optional<std::string>& beats) override {
    calls.push_back(novel_id + "#" + std::to_string(number) + " " + content + " " +
                    beats.value_or("-"));
  }
  std::vector<std::string> calls;
};

// Answers with a fixed verdict and keeps its inputs joined by "|", so an empty outline shows as
// two bars in a row.
struct FakeReviewer : application::ChapterAIReviewer {
  application::ChapterAIReviewResult review(int number, const std::string& title,
                                            const std::string& content, const std::string& outline,
                                            const std::string& hint) override {
    seen = std::to_string(number) + "|" + title + "|" + content + "|" + outline + "|" + hint;
    // seen is already filled here, so the inputs can be read even when the review fails.
    if (broken) throw application::ChapterAIReviewContractError("审阅结果不是有效的 JSON");
    return {"approved", "节奏好", 88, "总结", {"再紧凑些"}};
  }
  bool broken = false;
  std::string seen;
};

// Builds the services and the application anew for each test, with the three fakes as ports, and
// seeds novel h1 with one chapter. Requests go straight to the application's handler, without a
// socket.
class ChapterHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables must be in place before the data directory is reset and get_db_path() is
    // compared below.
    env_.set("VELLUMOR_PROD_DATA_DIR", (dir_ / "data").string());
    env_.set("VELLUMOR_ALLOW_DIRECT_SQLITE_WRITES", "1");
    paths::reset_data_dir_for_test();
    // The routes use the process's database handle, which keeps the first
    // path it was opened with; other suites of this binary may have opened
    // theirs first. ctest runs every test in a process of its own.
    if (persistence::get_database().db_path() != paths::get_db_path()) {
      // The skip leaves SetUp at once and the test body does not run. TearDown still does, and
      // resetting the empty pointers there does nothing.
      GTEST_SKIP() << "the process database belongs to an earlier test; run this test alone";
    }
    services_ =
        std::make_unique<BackendServices>(persistence::get_database(), [&](const StorageModule&) {
          ManuscriptPorts ports;
          auto beats = std::make_unique<FakeMicroBeats>();
          auto aftermath = std::make_unique<FakeAftermath>();
          auto reviewer = std::make_unique<FakeReviewer>();
          // The raw pointers are taken before the moves below, which leave the local unique_ptrs
          // null.
          beats_ = beats.get();
          aftermath_ = aftermath.get();
          reviewer_ = reviewer.get();
          ports.micro_beat_store = std::move(beats);
          ports.chapter_aftermath = std::move(aftermath);
          ports.ai_reviewer = std::move(reviewer);
          return ports;
        });
    AppContext context;
    // The context holds a plain pointer, so services_ has to outlive app_.
    context.services = services_.get();
    context.settings.frontend_dir = "/nonexistent";
    context.port = 8005;
    app_ = create_app(context);
    // The seeded title and text matter later: the review test expects them back in what the
    // reviewer saw.
    auto made = call("POST", "/api/v1/novels/",
                     Json{{"novel_id", "h1"}, {"title", "书"}, {"author", "我"}});
    ASSERT_EQ(made.status, 201) << made.body.dump();
    ASSERT_EQ(
        call("POST", "/api/v1/novels/h1/chapters",
             Json{{"chapter_id", "h1-c1"}, {"number", 1}, {"title", "开篇"}, {"content", "山门前"}})
            .status,
        201);
  }
  void TearDown() override {
    // The application goes before the services it points to. Once the services are gone, the three
    // fake pointers dangle and must not be used.
    app_.reset();
    services_.reset();
    paths::reset_data_dir_for_test();
  }

  struct Answer {
    int status;
    Json body;
  };
  // Runs one request through the application. Without a body neither content nor a content type is
  // sent, and an empty answer becomes a null Json instead of a parse error.
  Answer call(std::string method, std::string path,
              const std::optional<Json>& body = std::nullopt) {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.remote_addr = "127.0.0.1";
    // The port matches context.port set in SetUp.
    request.headers.set("host", "127.0.0.1:8005");
    if (body) {
      request.body = body->dump();
      request.headers.set("content-type", "application/json");
    }
    auto response = app_->http_app().handle(request);
    return {response.status, response.body.empty() ? Json() : Json::parse(response.body)};
  }

  // Members are destroyed in reverse order, so the directory outlasts the environment, the
  // services and the application.
  TempDir dir_;
  ScopedEnv env_;
  // Owned by the services' manuscript module.
  FakeMicroBeats* beats_ = nullptr;
  FakeAftermath* aftermath_ = nullptr;
  FakeReviewer* reviewer_ = nullptr;
  std::unique_ptr<BackendServices> services_;
  std::unique_ptr<Application> app_;
};

TEST_F(ChapterHooksTest, ProseSaveStoresBeatsThenSchedulesTheAfterChapterWork) {
  auto saved =
      call("PUT", "/api/v1/novels/h1/chapters/1",
           Json{{"content", "剑出鞘"}, {"micro_beats", Json::array({{{"description", "拔剑"}}})}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  // The request gave only a description; the other fields are the defaults the route fills in.
  // Both ports must receive this same text.
  const std::string beats =
      R"([{"description":"拔剑","target_words":0,"focus":"pacing","location_id":"","active_action":"",)"
      R"("emotion_gap":"","forbidden_drift":""}])";
  EXPECT_EQ(beats_->calls, std::vector<std::string>{"h1#1 " + beats});
  EXPECT_EQ(aftermath_->calls, std::vector<std::string>{"h1#1 剑出鞘 " + beats});

  // An empty list stores nothing; the micro-beat route stores an empty list.
  call("PUT", "/api/v1/novels/h1/chapters/1",
       Json{{"content", ""}, {"micro_beats", Json::array()}});
  EXPECT_EQ(beats_->calls.size(), 1u);
  // Two spaces, because the saved content between them is empty.
  EXPECT_EQ(aftermath_->calls.back(), "h1#1  -");
  auto replaced =
      call("PUT", "/api/v1/novels/h1/chapters/1/micro-beats", Json{{"micro_beats", Json::array()}});
  EXPECT_EQ(replaced.body, (Json{{"ok", true}, {"chapter_number", 1}, {"count", 0}}));
  EXPECT_EQ(beats_->calls.back(), "h1#1 []");

  // A failing store fails the request after the prose was saved; nothing is scheduled.
  beats_->fail = true;
  auto failed =
      call("PUT", "/api/v1/novels/h1/chapters/1",
           Json{{"content", "收剑"}, {"micro_beats", Json::array({{{"description", "收"}}})}});
  EXPECT_EQ(failed.status, 500);
  // Only the first two saves were scheduled: neither the micro-beat route nor the failed save
  // added a call.
  EXPECT_EQ(aftermath_->calls.size(), 2u);
  EXPECT_EQ(call("GET", "/api/v1/novels/h1/chapters/1").body["content"], "收剑");
}

TEST_F(ChapterHooksTest, AiReviewStoresOnlyWhenAsked) {
  // Set first so that the hint arrives as the last part of what the reviewer saw.
  call("PATCH", "/api/v1/novels/h1/chapters/1/hint", Json{{"generation_hint", "慢一点"}});
  auto unsaved = call("POST", "/api/v1/novels/h1/chapters/1/review-ai");
  ASSERT_EQ(unsaved.status, 200) << unsaved.body.dump();
  // ordered_json compares objects in key order, so this fixes the order of the fields as well as
  // their values.
  EXPECT_EQ(unsaved.body, (Json{{"ok", true},
                                {"status", "approved"},
                                {"memo", "节奏好"},
                                {"saved", false},
                                {"score", 88},
                                {"suggestions", {"再紧凑些"}}}));
  EXPECT_EQ(reviewer_->seen, "1|开篇|山门前||慢一点");
  EXPECT_EQ(call("GET", "/api/v1/novels/h1/chapters/1").body["status"], "draft");

  EXPECT_EQ(
      call("POST", "/api/v1/novels/h1/chapters/1/review-ai", Json{{"save", true}}).body["saved"],
      true);
  // Saving an "approved" verdict moves the chapter from draft to completed; the unsaved review
  // above left it a draft.
  EXPECT_EQ(call("GET", "/api/v1/novels/h1/chapters/1").body["status"], "completed");
  EXPECT_EQ(call("GET", "/api/v1/novels/h1/chapters/1/review").body["memo"], "节奏好");

  reviewer_->broken = true;
  auto broken = call("POST", "/api/v1/novels/h1/chapters/1/review-ai");
  // A reviewer that breaks its contract gives 502 with the exception's message as the detail,
  // unlike the 500 of a failing beat store.
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body["detail"], "审阅结果不是有效的 JSON");
}

}  // namespace
}  // namespace vellumor::interfaces
