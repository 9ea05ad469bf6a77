// The reviewed bible stages of the setup guide on the real program with the
// keyless mock: each stage opens a session without a model call, and its
// commit stores the stage in the bible and hands its outputs to the next.
#include "interfaces/api/ai_invocations/ai_session_http.h"

namespace {

using Json = nlohmann::ordered_json;

// One backend serves the whole suite through api_. open_stage() starts a stage and returns the
// answer holding its waiting session, and commit() takes that session's id through to the stored
// result.
class BibleGuidedStagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = new AiSessionBackend();
    ASSERT_TRUE(api_->start());
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }

  // Expects 202, so it suits only novels that exist; the unknown novel at the end of the test
  // calls the route directly.
  static Json open_stage(const std::string& novel_id, const std::string& stage) {
    auto answer =
        api_->call("POST", "/api/v1/bible/novels/" + novel_id + "/generate?stage=" + stage);
    EXPECT_EQ(answer.status, 202) << answer.body.dump();
    return answer.body;
  }

  // Walks a waiting session through resume, accept and commit. The order is fixed by the ids: the
  // attempt id is read once the session asks for acceptance, and the decision id comes from the
  // accept answer. The accept and commit statuses are not checked here, so the caller must check
  // the commit status in the returned body.
  static Json commit(const std::string& session_id) {
    EXPECT_EQ(api_->act(session_id, "resume", {{"resumed_by", "user"}}).status, 200);
    auto ready = api_->wait_for_action(session_id, "acceptance_required");
    auto accepted = api_->act(session_id, "accept", {{"attempt_id", ready.body["attempt"]["id"]}});
    return api_->act(session_id, "commits", {{"decision_id", accepted.body["decision"]["id"]}})
        .body;
  }

  static inline AiSessionBackend* api_ = nullptr;
};

TEST_F(BibleGuidedStagesTest, StagesRunInOrderThroughReviewedSessions) {
  auto created = api_->call("POST", "/api/v1/novels/",
                            Json{{"novel_id", "gb1"},
                                 {"title", "雾港"},
                                 {"author", "作者"},
                                 {"premise", "少年在雾港追查父亲失踪的真相。"}});
  ASSERT_EQ(created.status, 201) << created.body.dump();

  const Json world = open_stage("gb1", "worldbuilding");
  EXPECT_EQ(world["message"], "Bible generation requires review");
  EXPECT_EQ(world["stage"], "worldbuilding");
  // The session waits for review before the call: with no attempt and no commit yet, nothing has
  // been generated or stored.
  EXPECT_EQ(world["next_action"], "pre_call_review_required") << world.dump();
  EXPECT_TRUE(world["attempt"].is_null());
  EXPECT_TRUE(world["commit"].is_null());
  // The shared prompt's short names are filled from the novel's values.
  const std::string user = world["session"]["prompt_snapshot"]["prompt"]["user"].get<std::string>();
  // The premise given at creation must appear in the prompt, which shows that its placeholder was
  // filled.
  EXPECT_NE(user.find("少年在雾港追查父亲失踪的真相。"), std::string::npos) << user.substr(0, 300);
  EXPECT_EQ(commit(world["session"]["id"])["commit"]["status"], "succeeded");
  auto bible = api_->call("GET", "/api/v1/bible/novels/gb1/bible").body;
  // Committing the worldbuilding stage leaves exactly one style note, whose id is built from the
  // novel's id.
  ASSERT_EQ(bible["style_notes"].size(), 1u);
  EXPECT_EQ(bible["style_notes"][0]["id"], "gb1-style-1");

  // Each stage is opened only after the one before it was committed, as it builds on what that
  // commit stored. The bible is read afresh after each commit, and only the presence of entries is
  // checked, so the test does not depend on the names the mock makes up.
  const Json characters = open_stage("gb1", "characters");
  ASSERT_EQ(characters["next_action"], "pre_call_review_required") << characters.dump();
  EXPECT_EQ(commit(characters["session"]["id"])["commit"]["status"], "succeeded");
  bible = api_->call("GET", "/api/v1/bible/novels/gb1/bible").body;
  EXPECT_FALSE(bible["characters"].empty());

  const Json locations = open_stage("gb1", "locations");
  ASSERT_EQ(locations["next_action"], "pre_call_review_required") << locations.dump();
  EXPECT_EQ(commit(locations["session"]["id"])["commit"]["status"], "succeeded");
  bible = api_->call("GET", "/api/v1/bible/novels/gb1/bible").body;
  EXPECT_FALSE(bible["locations"].empty());

  // An unknown novel is refused with a 404 that names its id, instead of getting a session.
  auto missing = api_->call("POST", "/api/v1/bible/novels/gb-none/generate?stage=locations");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "小说不存在: gb-none");
}

}  // namespace
