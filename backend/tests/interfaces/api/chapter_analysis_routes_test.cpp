// The chapter review, macro refactoring and reader routes of the real backend
// program: keyless, and with a scripted model on loopback.

#include "model_http_fixture.h"

namespace {

using nlohmann::ordered_json;

// Keyless: the mock model answers every built-in review node.
class KeylessChapterAnalysisRoutesTest : public ManuscriptHttpTest {};

// Both writes and reads happen back to back here: the review saved by `review-ai` is fetched on
// the next GET with no retry, so the save has to be readable by the time the POST answers. The
// loops in the tests below exist because their records may arrive later.
TEST_F(KeylessChapterAnalysisRoutesTest, ReviewsAndTheSimulationAnswerWithTheMocksSample) {
  create_novel("ka");
  add_chapter("ka", 1, "林舟夜探渡口，风声很紧。");
  const auto ai =
      call("POST", "/api/v1/novels/ka/chapters/1/review-ai", ordered_json{{"save", true}});
  ASSERT_EQ(ai.status, 200) << ai.body.dump();
  EXPECT_EQ(ai.body["status"], "reviewed");
  EXPECT_EQ(ai.body["saved"], true);
  EXPECT_EQ(call("GET", "/api/v1/novels/ka/chapters/1/review").body["status"], "reviewed");

  const auto plan_review = call("POST", "/api/v1/novels/ka/chapters/1/review");
  ASSERT_EQ(plan_review.status, 200) << plan_review.body.dump();
  EXPECT_FALSE(plan_review.body["suggestions"].empty());

  const auto consistency = call("POST", "/api/v1/chapter-reviews/ka/chapters/1");
  ASSERT_EQ(consistency.status, 200) << consistency.body.dump();
  // The full score goes together with the empty issue list checked next; a mock answer that
  // reported issues would have to change both expectations.
  EXPECT_EQ(consistency.body["overall_score"], 100.0);
  EXPECT_TRUE(consistency.body["issues"].empty());

  // Keyless, the reader simulation gets the mock's sample in its own shape,
  // marked as a sample: nothing the mock sent is a server failure.
  const auto simulated = call("POST", "/api/v1/reader/novels/ka/chapters/1/simulate");
  // This must stop the test on failure: the answer is const, and reading a missing key such as
  // "data" from a const JSON object is undefined behaviour.
  ASSERT_EQ(simulated.status, 200) << simulated.body.dump();
  EXPECT_NE(simulated.body["data"]["pacing_verdict"].get<std::string>().find("示例"),
            std::string::npos);
}

// The table relies on this setup: chapter 1 has text, chapter 2 holds only blanks and chapter 9
// does not exist, so a missing chapter and an empty one can be told apart on each route.
TEST_F(KeylessChapterAnalysisRoutesTest, BadInputIsRefusedAndNothingStored) {
  create_novel("kb");
  add_chapter("kb", 1, "正文。");
  // The chapter route refuses empty text: a blank chapter is the empty one.
  add_chapter("kb", 2, "   ");
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    ordered_json body;
    int status;
    // For the 422 rows this is the place of the bad input, such as "query.limit"; for the 400 and
    // 404 rows it is the message itself.
    std::string detail_or_field;
  };
  // The status belongs to the route, not just to the fault: missing chapter 9 and empty chapter 2
  // give 404 from the consistency review but 400 from the reader simulation. A null body means the
  // request is sent without one.
  const Case kCases[] = {
      {"consistency of a missing chapter", "POST", "/api/v1/chapter-reviews/kb/chapters/9", nullptr,
       404, "章节“kb/chapter-9”不存在，可能已被删除，请刷新后重试"},
      {"consistency of an empty chapter", "POST", "/api/v1/chapter-reviews/kb/chapters/2", nullptr,
       404, "第 2 章还没有正文，无法审阅：请先写入或生成本章正文后再试"},
      {"a chapter number that is no integer", "POST", "/api/v1/chapter-reviews/kb/chapters/x",
       nullptr, 422, "path.chapter_number"},
      {"history limit 0", "GET", "/api/v1/novels/kb/macro-refactor/diagnosis/history?limit=0",
       nullptr, 422, "query.limit"},
      {"history limit 51", "GET", "/api/v1/novels/kb/macro-refactor/diagnosis/history?limit=51",
       nullptr, 422, "query.limit"},
      {"breakpoints without trait", "GET", "/api/v1/novels/kb/macro-refactor/breakpoints", nullptr,
       422, "query.trait"},
      {"proposal without summary",
       "POST",
       "/api/v1/novels/kb/macro-refactor/proposals",
       {{"event_id", "e"}, {"author_intent", "i"}, {"current_tags", ordered_json::array()}},
       422,
       "body.current_event_summary"},
      {"apply without mutations",
       "POST",
       "/api/v1/novels/kb/macro-refactor/apply",
       {{"event_id", "e"}},
       422,
       "body.mutations"},
      {"apply to an unknown event",
       "POST",
       "/api/v1/novels/kb/macro-refactor/apply",
       {{"event_id", "nope"}, {"mutations", ordered_json::array()}},
       400,
       "事件“nope”不存在，可能已被删除，请刷新后重试"},
      {"a macro route of a missing novel", "POST",
       "/api/v1/novels/no-book/macro-refactor/diagnosis/run", nullptr, 404, "小说不存在: no-book"},
      {"churn threshold not a number", "GET",
       "/api/v1/reader/novels/kb/churn-alerts?threshold=high", nullptr, 422, "query.threshold"},
      {"simulate a missing chapter", "POST", "/api/v1/reader/novels/kb/chapters/9/simulate",
       nullptr, 400, "章节不存在"},
      {"simulate an empty chapter", "POST", "/api/v1/reader/novels/kb/chapters/2/simulate", nullptr,
       400, "章节内容为空"},
      {"no stored simulation", "GET", "/api/v1/reader/novels/kb/chapters/1/simulation", nullptr,
       404, "第1章尚无读者模拟记录，请先调用 POST 接口分析"},
  };
  for (const Case& row : kCases) {
    // The checks run inside a shared helper, so without this trace a failure would not tell which
    // row caused it.
    SCOPED_TRACE(row.name);
    expect_refusal(
        row.body.is_null() ? call(row.method, row.path) : call(row.method, row.path, row.body),
        row.status, row.detail_or_field);
  }
  // Reads back both stores after the whole table has run, so a refused call that still left a
  // record behind fails here.
  EXPECT_EQ(call("GET", "/api/v1/novels/kb/macro-refactor/diagnosis/history").body,
            ordered_json::array());
  EXPECT_EQ(call("GET", "/api/v1/reader/novels/kb/simulations").body["data"]["total"], 0);
}

TEST_F(KeylessChapterAnalysisRoutesTest, DiagnosisRunsAreListedAndResolved) {
  create_novel("kc");
  // The query carries three entries, the middle one a lone encoded space. The expected trait
  // "温和,理性" shows that the blank entry is dropped and the rest are joined by a comma.
  const auto run = call("POST",
                        "/api/v1/novels/kc/macro-refactor/diagnosis/"
                        "run?traits=%E6%B8%A9%E5%92%8C,%20,%E7%90%86%E6%80%A7");
  ASSERT_EQ(run.status, 200) << run.body.dump();
  EXPECT_EQ(run.body["trait"], "温和,理性");
  EXPECT_EQ(run.body["status"], "completed");
  // The book has no chapters, so the run completes with nothing found; zero breakpoints is a valid
  // result and the run can still be resolved.
  EXPECT_EQ(run.body["breakpoint_count"], 0);
  const std::string id = run.body["id"].get<std::string>();

  // Fault: an id naming no run answered success, then 200 with success false.
  const auto wrong = call("POST", "/api/v1/novels/kc/macro-refactor/diagnosis/no-such-run/resolve");
  EXPECT_EQ(wrong.status, 404) << wrong.body.dump();
  EXPECT_EQ(wrong.body["detail"], "标记失败，请检查诊断结果 ID");
  // The run is written through the single writer; the resolve reads it back.
  ordered_json resolved;
  // There is no sleep, so the 50 request round trips are the whole waiting time. While an answer
  // lacks "success", the lookup on this non-const object yields null, which is not true, and the
  // loop goes on.
  for (int attempt = 0; attempt < 50; ++attempt) {
    resolved = call("POST", "/api/v1/novels/kc/macro-refactor/diagnosis/" + id + "/resolve").body;
    if (resolved["success"] == true) break;
  }
  EXPECT_EQ(resolved["message"], "诊断结果已标记为已解决，不会再注入提示词");
  ordered_json latest;
  // `latest` starts as null; indexing it turns it into an object with a null "resolved", so the
  // first request is made.
  for (int attempt = 0; attempt < 50 && latest["resolved"] != true; ++attempt) {
    latest = call("GET", "/api/v1/novels/kc/macro-refactor/diagnosis/latest").body;
  }
  EXPECT_EQ(latest["id"], id);
  EXPECT_EQ(latest["resolved_by"], "manual");
}

class ScriptedChapterAnalysisRoutesTest : public ModelHttpTest {};

TEST_F(ScriptedChapterAnalysisRoutesTest, ASimulationIsAnsweredAndStored) {
  create_novel("sa");
  add_chapter("sa", 1, "开端。");
  add_chapter("sa", 2, "渡口无人，船娘点起了灯。");
  // The scripted answer is incomplete on purpose: two readers instead of three, one named in
  // Chinese and one in English, the second with a single score, and a Chinese hook strength. The
  // checks below show how each gap is filled or normalised.
  answer_with(R"({"feedbacks": [
      {"persona": "硬核", "scores": {"suspense_retention": 70, "thrill_score": 60, "churn_risk": 80,
       "emotional_resonance": 65}, "one_line_verdict": "伏笔太少", "pain_points": ["节奏慢", "无钩子"]},
      {"persona": "casual", "scores": {"churn_risk": 90}}],
    "overall_readability": 61.25, "chapter_hook_strength": "弱", "pacing_verdict": "偏慢"})");
  const auto simulated = call("POST", "/api/v1/reader/novels/sa/chapters/2/simulate");
  ASSERT_EQ(simulated.status, 200) << simulated.body.dump();
  const auto& data = simulated.body["data"];
  ASSERT_EQ(data["feedbacks"].size(), 3u);
  EXPECT_EQ(data["feedbacks"][2]["persona"], "nitpicker");
  EXPECT_EQ(data["feedbacks"][2]["one_line_verdict"], "（该读者视角的反馈未能生成）");
  EXPECT_EQ(data["chapter_hook_strength"], "weak");
  // The scripted scores 80 and 90 alone would average 85. The expected 66.7 fits (80 + 90 + 30) /
  // 3 rounded to one decimal, so the filled-in third reader counts towards the average with 30.
  EXPECT_EQ(data["avg_scores"]["churn_risk"], 66.7);
  EXPECT_EQ(simulated.body["meta"]["persisted"], true);

  // Starts as an object because `value()` throws on a null JSON; the default status 0 then lets
  // the first request through. Status and body are kept together so the checks after the loop see
  // the same answer.
  ordered_json newest = ordered_json::object();
  for (int attempt = 0; attempt < 50 && newest.value("status", 0) != 200; ++attempt) {
    const auto answer = call("GET", "/api/v1/reader/novels/sa/chapters/2/simulation");
    newest = {{"status", answer.status}, {"body", answer.body}};
  }
  ASSERT_EQ(newest["status"], 200);
  EXPECT_EQ(newest["body"]["data"]["feedbacks"][0]["persona_label"], "硬核粉");
  const auto overview = call("GET", "/api/v1/reader/novels/sa/simulations");
  // Two chapters exist but one was simulated, so the total counts stored simulations, not
  // chapters.
  EXPECT_EQ(overview.body["data"]["total"], 1);
  // Thresholds 60 and 70 lie on either side of the average churn risk of 66.7: the first raises
  // one alert, the second none. What happens at exactly the threshold is not covered.
  const auto alerts = call("GET", "/api/v1/reader/novels/sa/churn-alerts?threshold=60");
  ASSERT_EQ(alerts.body["data"]["alerts"].size(), 1u);
  // These come from the first reader, the only one given pain points in the script; the filled-in
  // reader adds none.
  EXPECT_EQ(alerts.body["data"]["alerts"][0]["pain_points"],
            ordered_json::array({"节奏慢", "无钩子"}));
  EXPECT_EQ(call("GET", "/api/v1/reader/novels/sa/churn-alerts?threshold=70").body["data"]["total"],
            0);
}

}  // namespace
