// The setup guide's routes on the real program with the keyless mock: both
// reviewed sessions driven through the AI session routes to a commit, the
// streams' frames, the outline's save and read, and the refusals.
#include <sstream>

#include "interfaces/api/ai_invocations/ai_session_http.h"

namespace {

using Json = nlohmann::ordered_json;

// One backend process serves the whole suite, so whatever a test stores stays there for the next.
// Each test therefore uses its own novel id, and the storage queries filter on it.
class SetupRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = new AiSessionBackend();
    ASSERT_TRUE(api_->start());
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }

  // Common prefix of the setup routes; callers append the route name with its leading slash.
  static std::string base(const std::string& novel_id) {
    return "/api/v1/novels/" + novel_id + "/setup";
  }

  // A novel whose bible and worldbuilding the setup prompts can read.
  static void create_book(const std::string& novel_id, int target_chapters = 100) {
    auto created = api_->call("POST", "/api/v1/novels/",
                              Json{{"novel_id", novel_id},
                                   {"title", "雾港"},
                                   {"author", "作者"},
                                   {"premise", "少年在雾港追查父亲失踪的真相。"},
                                   {"target_chapters", target_chapters}});
    ASSERT_EQ(created.status, 201) << created.body.dump();
    api_->call("GET", "/api/v1/bible/novels/" + novel_id + "/bible");  // creates the empty bible
    // Item ids start with the novel id, so books made by different tests do not share character,
    // location or style ids.
    auto bible = api_->call(
        "PUT", "/api/v1/bible/novels/" + novel_id + "/bible",
        Json{{"characters",
              {{{"id", novel_id + "-c1"}, {"name", "林川"}, {"description", "追查真相的少年"}}}},
             {"locations",
              {{{"id", novel_id + "-l1"},
                {"name", "雾港"},
                {"description", "终年起雾的港城"},
                {"location_type", "城市"}}}},
             {"style_notes",
              {{{"id", novel_id + "-s1"},
                {"category", "文风公约"},
                {"content", "冷峻克制的第三人称。"}}}}});
    ASSERT_EQ(bible.status, 200) << bible.body.dump();
    auto world = api_->call(
        "PUT", "/api/v1/novels/" + novel_id + "/worldbuilding",
        Json{{"core_rules",
              {{"power_system", "雾中藏着能记录声音的潮汐晶体，使用它要付出记忆作为代价。"}}}});
    ASSERT_EQ(world.status, 200) << world.body.dump();
  }

  // The session's model call, acceptance and commit; answers the commit.
  static AiSessionBackend::Answer run_to_commit(const std::string& session_id) {
    // The four steps must run in this order because each needs the one before: resume starts the
    // model call, the wait yields the attempt id, accepting that attempt yields the decision id,
    // and the commit names that decision. The caller judges the commit's answer itself.
    auto resumed = api_->act(session_id, "resume", {{"resumed_by", "user"}});
    EXPECT_EQ(resumed.status, 200) << resumed.body.dump();
    // The attempt is not ready when resume returns, so its id is taken from the session only once
    // it asks for acceptance.
    auto ready = api_->wait_for_action(session_id, "acceptance_required");
    auto accepted = api_->act(session_id, "accept", {{"attempt_id", ready.body["attempt"]["id"]}});
    EXPECT_EQ(accepted.status, 200) << accepted.body.dump();
    return api_->act(session_id, "commits", {{"decision_id", accepted.body["decision"]["id"]}});
  }

  // Posts to a stream route and returns its events as parsed JSON. The body is read to its end
  // before parsing, so this suits streams that finish by themselves; the longer read timeout
  // leaves room for slow ones.
  static std::vector<Json> frames(const std::string& path) {
    httplib::Client client = api_->process().client();
    client.set_read_timeout(60, 0);
    auto result = client.Post(path, "", "application/json");
    std::vector<Json> parsed;
    if (!result) {
      ADD_FAILURE() << "no answer from " << path;
      return parsed;
    }
    // Only the start of the header is compared, so a charset after the type is accepted.
    EXPECT_EQ(result->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u);
    std::istringstream lines(result->body);
    for (std::string line; std::getline(lines, line);) {
      // Keeps the lines that start with the six characters "data: " and parses the rest of each.
      // Blank lines between events and other fields are skipped, and each event must fit on one
      // data line.
      if (line.rfind("data: ", 0) == 0) parsed.push_back(Json::parse(line.substr(6)));
    }
    return parsed;
  }

  static inline AiSessionBackend* api_ = nullptr;
};

// Proposing returns no options yet, only a session that waits for review. The options appear in
// storage once that session has been driven to its commit.
TEST_F(SetupRoutesTest, MainPlotOptionsAreProposedReviewedAndCommitted) {
  create_book("sg-main");
  auto proposed = api_->call("POST", base("sg-main") + "/suggest-main-plot-options");
  ASSERT_EQ(proposed.status, 200) << proposed.body.dump();
  EXPECT_EQ(proposed.body["plot_options"], Json::array());
  EXPECT_EQ(proposed.body["invocation_next_action"], "pre_call_review_required");
  const std::string session_id = proposed.body["invocation_session_id"];
  ASSERT_FALSE(session_id.empty());

  auto committed = run_to_commit(session_id);
  ASSERT_EQ(committed.status, 200) << committed.body.dump();
  EXPECT_EQ(committed.body["commit"]["status"], "succeeded") << committed.body.dump();
  // Reads the table directly, under both names the value may be stored by. Exactly one row in all
  // must be current, so a commit leaving two current rows would fail here.
  const auto stored = api_->sql(
      "SELECT value_json FROM variable_values WHERE scope_key = 'novel_id:sg-main' AND "
      "variable_key IN "
      "('plot.main_options', 'novel.plot.main_options') AND is_current = 1");
  ASSERT_EQ(stored.size(), 1u);
  const Json options = Json::parse(stored[0]);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0]["id"], "mock_option_goal_pressure");
  EXPECT_FALSE(options[0]["main_axis"].get<std::string>().empty());
  EXPECT_EQ(options[0]["sublines"][0]["id"], "subline_cost_chain");
  EXPECT_EQ(options[0]["sublines"][0]["merge_chapter"], 25);
}

TEST_F(SetupRoutesTest, PlotOutlineStreamsReviewAndCommitsFiveStages) {
  create_book("sg-outline");
  const auto sent = frames(base("sg-outline") + "/generate-plot-outline-stream");
  // The stream ends without an outline: phase, approval request, then a done frame whose
  // plot_outline is null. The request and the done frame carry the same session id, which is the
  // one to resume.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0],
            (Json{{"type", "phase"}, {"phase", "plot_outline"}, {"message", "正在生成剧情总纲"}}));
  EXPECT_EQ(sent[1]["type"], "approval_required");
  EXPECT_EQ(sent[1]["next_action"], "pre_call_review_required");
  EXPECT_EQ(sent[2]["type"], "done");
  EXPECT_TRUE(sent[2]["plot_outline"].is_null());
  EXPECT_EQ(sent[2]["invocation_session_id"], sent[1]["session_id"]);

  auto committed = run_to_commit(sent[1]["session_id"]);
  ASSERT_EQ(committed.status, 200) << committed.body.dump();
  EXPECT_EQ(committed.body["commit"]["status"], "succeeded") << committed.body.dump();
  auto read = api_->call("GET", base("sg-outline") + "/plot-outline");
  ASSERT_EQ(read.status, 200) << read.body.dump();
  const Json& plan = read.body["plot_outline"]["stage_plan"];
  ASSERT_EQ(plan.size(), 5u);
  // The book has the default 100 chapters. The first stage covers 1-15 and the last 91-100, so the
  // plan starts at chapter 1 and reaches the final chapter.
  EXPECT_EQ(plan[0]["chapter_start"], 1);
  EXPECT_EQ(plan[0]["chapter_end"], 15);
  EXPECT_EQ(plan[4]["chapter_start"], 91);
  EXPECT_EQ(plan[4]["chapter_end"], 100);
  // Reading a stored outline is not tied to a session, so the field is there but empty.
  EXPECT_EQ(read.body["invocation_session_id"], "");

  // The sibling stream has the same three-frame shape; only the phase name and the empty options
  // list differ.
  const auto main_plot = frames(base("sg-outline") + "/suggest-main-plot-options-stream");
  ASSERT_EQ(main_plot.size(), 3u);
  EXPECT_EQ(main_plot[0]["phase"], "plot_options");
  EXPECT_EQ(main_plot[2]["plot_options"], Json::array());
}

TEST_F(SetupRoutesTest, SavedOutlineIsNormalisedAndClearedFieldsStopBeingCurrent) {
  create_book("sg-save", 30);
  // Before any save the read still succeeds, with a null outline instead of a 404. A 404 on this
  // route is the answer for an unknown novel.
  EXPECT_EQ(api_->call("GET", base("sg-save") + "/plot-outline").body,
            (Json{{"plot_outline", nullptr},
                  {"invocation_session_id", ""},
                  {"invocation_next_action", ""}}));
  Json stages = Json::array();
  // Labels and percent ranges are left blank so that the save has to fill them in. Only the
  // summary differs between stages.
  for (int i = 0; i < 5; ++i) {
    stages.push_back(Json{{"phase", "x"},
                          {"label", ""},
                          {"range_percent", ""},
                          {"summary", "第" + std::to_string(i + 1) + "段"}});
  }
  // Neither this note nor the memo below is a field the server fills. Both must survive the save
  // and come back on reading.
  stages[0]["note"] = "保留";
  Json outline = Json{{"main_story_overview", "主线"},
                      {"stage_plan", stages},
                      {"expected_ending", "团圆"},
                      {"core_conflict", "真相与亲情"},
                      {"memo", "作者备注"}};
  auto saved =
      api_->call("PUT", base("sg-save") + "/plot-outline", Json{{"plot_outline", outline}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  // Sent as an empty string and filled in by the save for this 30-chapter book.
  EXPECT_EQ(saved.body["plot_outline"]["stage_plan"][0]["range_percent"], "1-13%");

  outline["expected_ending"] = "";
  ASSERT_EQ(
      api_->call("PUT", base("sg-save") + "/plot-outline", Json{{"plot_outline", outline}}).status,
      200);
  const Json read = api_->call("GET", base("sg-save") + "/plot-outline").body["plot_outline"];
  EXPECT_EQ(read["memo"], "作者备注");
  EXPECT_EQ(read["stage_plan"][0]["note"], "保留");
  EXPECT_EQ(read["expected_ending"], "");  // the model's default for the missing key
  const auto ending = api_->sql(
      "SELECT value_json FROM variable_values WHERE scope_key = 'novel_id:sg-save' AND "
      "variable_key IN "
      "('plot.expected_ending', 'novel.plot.expected_ending') AND is_current = 1");
  // The column holds JSON text, so a cleared ending is one current row whose value is two quote
  // characters. The old ending must no longer be current.
  EXPECT_EQ(ending, std::vector<std::string>{"\"\""});

  // Refusals write nothing.
  const auto before =
      api_->sql("SELECT COUNT(*) FROM variable_values WHERE scope_key = 'novel_id:sg-save'");
  // Too few stages is refused with 400 and a message, while a stage without its summary gives 422
  // below.
  auto four = api_->call(
      "PUT", base("sg-save") + "/plot-outline",
      Json{{"plot_outline",
            {{"stage_plan", Json::array({stages[0], stages[1], stages[2], stages[3]})}}}});
  EXPECT_EQ(four.status, 400);
  EXPECT_EQ(four.body["detail"], "plot_outline.stage_plan 必须包含 5 个阶段");
  Json no_summary = stages;
  no_summary[1].erase("summary");
  EXPECT_EQ(api_->call("PUT", base("sg-save") + "/plot-outline",
                       Json{{"plot_outline", {{"stage_plan", no_summary}}}})
                .status,
            422);
  // The count has no is_current filter, so it would also notice added rows that are not current.
  EXPECT_EQ(api_->sql("SELECT COUNT(*) FROM variable_values WHERE scope_key = 'novel_id:sg-save'"),
            before);
}

// The novel is checked first on every setup route used here. For the streams this matters most:
// once frames are flowing the status can no longer become 404.
TEST_F(SetupRoutesTest, UnknownNovelIsRefusedBeforeAnyFrame) {
  for (const char* route : {"/suggest-main-plot-options", "/generate-plot-outline"}) {
    auto answer = api_->call("POST", base("sg-none") + route);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body["detail"], "小说不存在: sg-none");
  }
  EXPECT_EQ(api_->call("GET", base("sg-none") + "/plot-outline").status, 404);
  EXPECT_EQ(
      api_->call("PUT", base("sg-none") + "/plot-outline", Json{{"plot_outline", Json::object()}})
          .status,
      404);
  httplib::Client client = api_->process().client();
  for (const char* route : {"/suggest-main-plot-options-stream", "/generate-plot-outline-stream"}) {
    // Uses the raw client because the frames helper expects an event stream and would report the
    // plain 404 answer as a failure.
    auto result = client.Post(base("sg-none") + route, "", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body.find("data:"), std::string::npos);
  }
}

}  // namespace
