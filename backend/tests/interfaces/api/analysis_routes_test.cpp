// The voice, writer's-block and monitor routes of the real backend program,
// with a model endpoint on loopback for the tension slingshot.

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "model_http_fixture.h"

namespace {

using nlohmann::ordered_json;
namespace persistence = vellumor::persistence;

// Requests go through the real HTTP routes, while the helper writes tension scores straight into
// the database, so a test can choose exact stored values and then check what the routes make of
// them.
class AnalysisRoutesTest : public ModelHttpTest {
 protected:
  // values_sql is placed in the SET clause as SQL text, which lets a caller set several columns at
  // once or use NULL. The novel id and the chapter number are bound as parameters.
  static void set_tension(const std::string& novel_id, int number, const std::string& values_sql) {
    // The object is held until the function returns, so it covers both the update and the commit.
    persistence::SqliteWritesBypass direct;
    auto& connection = db().get_connection();
    connection.execute("UPDATE chapters SET " + values_sql + " WHERE novel_id = ? AND number = ?",
                       nlohmann::json::array({novel_id, number}));
    // Until the commit, other connections to the database would not see the new scores.
    connection.commit();
  }
  static std::string sample_path(const std::string& novel_id) {
    return "/api/v1/novels/" + novel_id + "/voice/samples";
  }
};

TEST_F(AnalysisRoutesTest, VoiceSampleStoresItsDiffAnalysis) {
  create_novel("voice-a");
  // Both texts have 5 characters. Dropping 很 and adding 了 gives the distance 2. The characters 天,
  // 色, 暗 and 。 match in order, so the similarity is 2 * 4 / (5 + 5) = 0.8.
  const auto stored = call(
      "POST", sample_path("voice-a"),
      ordered_json{
          {"ai_original", "天色很暗。"}, {"author_refined", "天色暗了。"}, {"chapter_number", 1}});
  ASSERT_EQ(stored.status, 201) << stored.body.dump();
  const std::string sample_id = stored.body["sample_id"].get<std::string>();
  const auto row =
      db().fetch_one("SELECT diff_analysis, scene_type FROM voice_vault WHERE sample_id = ?",
                     nlohmann::json::array({sample_id}));
  ASSERT_TRUE(row.has_value());
  // The column is compared as text, so key order and spacing count too. Lengths are in characters,
  // not UTF-8 bytes, and added_chars stays 0 although 了 is new, because the length did not grow.
  EXPECT_EQ(
      (*row)["diff_analysis"],
      R"({"edit_distance": 2, "similarity_ratio": 0.8, "original_length": 5, "refined_length": 5, )"
      R"("added_chars": 0, "removed_chars": 0, "length_change": 0})");
  // The request named no scene, so this is the default.
  EXPECT_EQ((*row)["scene_type"], "general");

  const auto fingerprint = call("GET", "/api/v1/novels/voice-a/voice/fingerprint");
  ASSERT_EQ(fingerprint.status, 200);
  // One stored sample is not enough for a fingerprint: sample_count stays 0 while
  // samples_collected below already shows 1.
  EXPECT_EQ(fingerprint.body["sample_count"], 0);
  EXPECT_TRUE(fingerprint.body["last_updated"].is_string());
  // The drift alarm says what it waits for: the samples kept so far against the ten a fingerprint
  // needs.
  EXPECT_EQ(fingerprint.body["samples_collected"], 1);
  EXPECT_EQ(fingerprint.body["samples_needed"], 10);
}

TEST_F(AnalysisRoutesTest, BadVoiceInputIsRefusedAndNothingStored) {
  create_novel("voice-b");
  std::string over;
  // This makes 20001 characters, or 60003 bytes in UTF-8. It is used for a voice sample and again
  // for the drift content.
  for (int k = 0; k < 20001; ++k) over += "字";
  // For a 422 the last member is the path of the refused field; the 404 checks after the loop pass
  // the message text in the same position.
  struct Case {
    const char* name;
    ordered_json body;
    int status;
    std::string field_or_detail;
  };
  const Case kCases[] = {
      {"chapter below 1",
       {{"ai_original", "甲"}, {"author_refined", "乙"}, {"chapter_number", 0}},
       422,
       "body.chapter_number"},
      {"chapter not whole",
       {{"ai_original", "甲"}, {"author_refined", "乙"}, {"chapter_number", 1.5}},
       422,
       "body.chapter_number"},
      {"empty original",
       {{"ai_original", ""}, {"author_refined", "乙"}, {"chapter_number", 1}},
       422,
       "body.ai_original"},
      {"too long",
       {{"ai_original", "甲"}, {"author_refined", over}, {"chapter_number", 1}},
       422,
       "body.author_refined"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    expect_refusal(call("POST", sample_path("voice-b"), row.body), row.status, row.field_or_detail);
  }
  // The body is valid here, so the refusal can come only from the unknown novel.
  expect_refusal(
      call("POST", sample_path("no-such-book"),
           ordered_json{{"ai_original", "甲"}, {"author_refined", "乙"}, {"chapter_number", 1}}),
      404, "小说不存在: no-such-book");
  expect_refusal(call("POST", "/api/v1/novels/no-such-book/voice/drift/score",
                      ordered_json{{"chapter_number", 1}, {"content", "天色。"}}),
                 404, "小说不存在: no-such-book");
  expect_refusal(call("POST", "/api/v1/novels/voice-b/voice/drift/score",
                      ordered_json{{"chapter_number", 1}, {"content", ""}}),
                 422, "body.content");
  expect_refusal(call("POST", "/api/v1/novels/voice-b/voice/drift/score",
                      ordered_json{{"chapter_number", 1}, {"content", over}}),
                 422, "body.content");
  // This runs after all the refusals, so a row written by one of them would show. COUNT(*) yields
  // a row even when nothing matches, so the result can be dereferenced.
  EXPECT_EQ(
      db().fetch_one("SELECT COUNT(*) AS n FROM voice_vault WHERE novel_id = 'voice-b'")->at("n"),
      0);
}

// Fault: without a fingerprint each score was stored as 0.0, so five chapters
// raised the alert (and the report failed on a null similarity).
TEST_F(AnalysisRoutesTest, DriftWithoutFingerprintIsNullAndRaisesNoAlert) {
  create_novel("drift-a");
  ordered_json last;
  // Five chapters are scored in a row, enough to raise the alert if a missing score were treated
  // as a low one.
  for (int chapter = 1; chapter <= 5; ++chapter) {
    const auto scored =
        call("POST", "/api/v1/novels/drift-a/voice/drift/score",
             ordered_json{{"chapter_number", chapter}, {"content", "天色很暗。她笑了。"}});
    ASSERT_EQ(scored.status, 200) << scored.body.dump();
    last = scored.body;
  }
  // Null means that there was nothing to compare with. A 0.0 would lie below the 0.75 threshold
  // and count as drift.
  EXPECT_TRUE(last["similarity_score"].is_null());
  EXPECT_EQ(last["drift_alert"], false);
  const auto report = call("GET", "/api/v1/novels/drift-a/voice/drift");
  ASSERT_EQ(report.status, 200) << report.body.dump();
  ASSERT_EQ(report.body["scores"].size(), 5u);
  // Index 4 is the fifth chapter: the null must survive storage and come back in the report as
  // null.
  EXPECT_TRUE(report.body["scores"][4]["similarity_score"].is_null());
  EXPECT_EQ(report.body["drift_alert"], false);
  EXPECT_EQ(report.body["alert_threshold"], 0.75);
}

TEST_F(AnalysisRoutesTest, TensionCurveReadsStoredScoresAndFreshChaptersAreUnscored) {
  create_novel("curve-a");
  // Scores are stored on a scale ten times that of the curve, and -1 marks a chapter without a
  // score. The values are picked so that 35 and 38 form a low run which 45 ends.
  const double kScores[] = {72.5, -1, 35, 38, 45};
  for (int number = 1; number <= 5; ++number) {
    add_chapter("curve-a", number, "正文。");
    // std::to_string writes 72.5 as 72.500000, which SQL reads as the same number. plot_tension is
    // set on these chapters too, so chapter 2 must stay unscored even though that column has a
    // value.
    set_tension("curve-a", number,
                "tension_score = " + std::to_string(kScores[number - 1]) + ", plot_tension = 10");
  }
  // This chapter gets no score at all, so the column's initial value must also read as not
  // evaluated.
  add_chapter("curve-a", 6, "刚写好的一章。");
  // Two empty rows as act planning lays them down ahead of the writer: no chapters awaiting a
  // score.
  for (int number = 7; number <= 8; ++number) {
    persistence::SqliteWritesBypass direct;
    auto& connection = db().get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content) VALUES (?, 'curve-a', ?, '', "
        "'')",
        nlohmann::json::array({"curve-a-empty-" + std::to_string(number), number}));
    connection.commit();
  }
  const auto curve = call("GET", "/api/v1/novels/curve-a/monitor/tension-curve");
  ASSERT_EQ(curve.status, 200) << curve.body.dump();
  // Six points for eight rows: chapters 1 to 6 have text, and the two empty ones are left out.
  ASSERT_EQ(curve.body["points"].size(), 6u);
  // 72.5 / 10 = 7.25.
  EXPECT_EQ(curve.body["points"][0]["tension"], 7.25);
  EXPECT_EQ(curve.body["points"][1]["evaluated"], false);
  EXPECT_EQ(curve.body["points"][5]["evaluated"], false);
  // Chapters 1, 3, 4 and 5 have scores; chapter 2 with -1 and the fresh chapter 6 do not.
  EXPECT_EQ(curve.body["stats"]["evaluated_count"], 4);
  EXPECT_EQ(curve.body["stats"]["unevaluated_count"], 2);
  // Chapters 3 and 4 (3.5 and 3.8) are the low run. Chapter 5 with 4.5 ends it, yet the count
  // stays 2, so the run need not reach the latest chapter.
  EXPECT_EQ(curve.body["stats"]["consecutive_low"], 2);
  // (7.25 + 3.5 + 3.8 + 4.5) / 4 = 4.7625, rounded to 4.8. The -1 of chapter 2 must not enter the
  // sum.
  EXPECT_EQ(curve.body["stats"]["avg_tension"], 4.8);

  // The curve answers an unknown novel with 200 and no points, whereas the voice-drift route
  // refuses it with 404.
  const auto missing = call("GET", "/api/v1/novels/no-such-book/monitor/tension-curve");
  ASSERT_EQ(missing.status, 200);
  EXPECT_TRUE(missing.body["points"].empty());
  expect_refusal(call("GET", "/api/v1/novels/no-such-book/monitor/voice-drift"), 404,
                 "小说不存在: no-such-book");
  const auto drift = call("GET", "/api/v1/novels/curve-a/monitor/voice-drift");
  ASSERT_EQ(drift.status, 200);
  // A known novel without drift scores gets an empty list, which keeps it distinct from an unknown
  // one.
  EXPECT_EQ(drift.body, ordered_json::array());
  const auto stats = call("GET", "/api/v1/novels/curve-a/monitor/foreshadow-stats");
  ASSERT_EQ(stats.status, 200) << stats.body.dump();
  EXPECT_EQ(stats.body["total_planted"], 0);
  // With nothing planted the rate has no denominator; the route answers 0.0.
  EXPECT_EQ(stats.body["resolution_rate"], 0.0);
}

TEST_F(AnalysisRoutesTest, SlingshotDiagnosesWithTheModel) {
  create_novel("sling-a");
  add_chapter("sling-a", 1, "雨夜，追兵逼近。");
  // With neither score present, the prompt has to say that the chapter is unscored instead of
  // quoting -1.
  set_tension("sling-a", 1, "tension_score = -1, plot_tension = NULL");
  // The model's level is free wording, not one of the route's own values; the answer below must
  // carry it as "medium".
  answer_with(
      R"({"diagnosis": "冲突悬而未决", "tension_level": "中等偏高", "missing_elements": ["倒计时"], )"
      R"("suggestions": ["给追兵一个期限"]})");
  server_->clear_requests();
  // A stuck_reason of blanks alone counts as not given, which the prompt shows as 未提供.
  const auto answered =
      call("POST", "/api/v1/novels/sling-a/writer-block/tension-slingshot",
           ordered_json{{"novel_id", "sling-a"}, {"chapter_number", 1}, {"stuck_reason", "   "}});
  ASSERT_EQ(answered.status, 200) << answered.body.dump();
  EXPECT_EQ(answered.body, (ordered_json{{"diagnosis", "冲突悬而未决"},
                                         {"tension_level", "medium"},
                                         {"missing_elements", {"倒计时"}},
                                         {"suggestions", {"给追兵一个期限"}}}));
  const auto requests = server_->requests(kChat);
  ASSERT_EQ(requests.size(), 1u);
  const std::string sent = nlohmann::json::parse(requests[0].body).dump(-1, ' ', false);
  for (const char* piece : {"未提供", "统计数据:", "暂无事件数据", "tension_score=未评分"}) {
    EXPECT_NE(sent.find(piece), std::string::npos) << piece;
  }

  // Clearing again lets the zero count below prove that both refusals came before a model call.
  server_->clear_requests();
  // The novel is named in the path and in the body, and the two must agree.
  expect_refusal(call("POST", "/api/v1/novels/sling-a/writer-block/tension-slingshot",
                      ordered_json{{"novel_id", "other"}, {"chapter_number", 1}}),
                 400, "请求地址与请求内容指的不是同一本书，未做分析；请刷新页面后重试。");
  // A missing novel_id is not filled in from the path.
  expect_refusal(call("POST", "/api/v1/novels/sling-a/writer-block/tension-slingshot",
                      ordered_json{{"chapter_number", 1}}),
                 422, "body.novel_id");
  EXPECT_EQ(server_->count(kChat), 0u);

  // The model call itself succeeds here; only its text cannot be parsed, which must surface as an
  // error with its own code.
  answer_with("这不是 JSON");
  const auto unusable = call("POST", "/api/v1/novels/sling-a/writer-block/tension-slingshot",
                             ordered_json{{"novel_id", "sling-a"}, {"chapter_number", 1}});
  // A failed diagnosis is a failure the author can read, never a "low" verdict.
  EXPECT_EQ(unusable.status, 502) << unusable.body.dump();
  EXPECT_EQ(unusable.body["code"], "MODEL_ANSWER_UNUSABLE");
  EXPECT_EQ(unusable.body["message"], "模型返回的内容无法解析");
  EXPECT_FALSE(unusable.body.contains("tension_level"));
}

}  // namespace
