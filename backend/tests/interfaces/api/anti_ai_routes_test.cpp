// The anti-AI routes of the real backend program: scans, rule layers, the
// scene allow-list, counts, and the stored audits read back newest first.

#include <string>

#include "application/audit/anti_ai_auditor.h"
#include "application/audit/anti_ai_metrics.h"
#include "application/audit/audit_json.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"
#include "model_http_fixture.h"

namespace {

using nlohmann::ordered_json;
namespace audit = vellumor::application::audit;
namespace persistence = vellumor::persistence;

// Two ways into the backend meet here: audits are computed in the test process and stored through
// the repository, then read back over HTTP. The scans and allow-list changes go through the routes
// alone.
class AntiAiRoutesTest : public ModelHttpTest {
 protected:
  // Stores a chapter's audit as the autopilot's audit stage does.
  static void store_audit(const std::string& novel_id, int chapter, const std::string& content) {
    // The order matters: the scan yields the hits, and the snapshot needs those hits together with
    // the same text, since density is hits measured against length.
    const auto report =
        audit::get_anti_ai_auditor().scan_chapter("ch-" + std::to_string(chapter), content);
    const auto snapshot = audit::get_anti_ai_metrics_service().compute_snapshot(
        report.chapter_id, chapter, content, report.hits);
    // This must exist before the upsert and stays in force until the commit is done.
    persistence::SqliteWritesBypass direct;
    persistence::SqliteAntiAiAuditRepository(db()).upsert(novel_id, chapter,
                                                          audit::audit_record(report, snapshot));
    // The routes can read the audit only once it is committed.
    db().commit();
  }
  // Counts the rows of all novels, so a caller should compare two readings and not expect a fixed
  // number.
  static int stored_audits() {
    return db().fetch_one("SELECT COUNT(*) AS n FROM anti_ai_audits")->at("n").get<int>();
  }
  // A raw body, for input that a JSON value cannot carry.
  static int post_raw(const std::string& path, const std::string& body) {
    auto result = backend_->client().Post(path, body, "application/json");
    // A request without an answer gives 0, which is no HTTP status, so a lost connection fails the
    // caller's comparison instead of crashing on an empty result.
    return result ? result->status : 0;
  }
};

TEST_F(AntiAiRoutesTest, ScanAnswersTheHitsAndStoresNothing) {
  // Taking the count first keeps the check independent of audits that are already in the table.
  const int before = stored_audits();
  const auto scan =
      call("POST", "/api/v1/anti-ai/scan", ordered_json{{"content", "她的指尖泛白。"}});
  ASSERT_EQ(scan.status, 200) << scan.body.dump();
  EXPECT_EQ(scan.body["total_hits"], 1);
  EXPECT_EQ(scan.body["critical_hits"], 1);
  EXPECT_EQ(scan.body["warning_hits"], 0);
  // The answer leaves this count out, so a client must not rely on it.
  EXPECT_FALSE(scan.body.contains("info_hits"));
  EXPECT_EQ(scan.body["overall_assessment"], "严重");
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(scan.body["category_distribution"], (ordered_json{{"微表情", 1}}));
  // Offsets count characters and the end is exclusive: 她的 takes 0 and 1, so the four characters of
  // 指尖泛白 span 2 to 6. In UTF-8 bytes the start would be 6.
  EXPECT_EQ(
      scan.body["hits"],
      (ordered_json::parse(R"([{"pattern": "指尖泛白", "text": "指尖泛白", "start": 2, "end": 6,
      "severity": "critical", "category": "微表情", "replacement_hint": "用行为传递紧张感"}])")));
  // A suggestion is put together from the hit's category, text and hint. The braces make a
  // one-element array here, not a bare string.
  EXPECT_EQ(scan.body["improvement_suggestions"],
            (ordered_json{"[微表情] 指尖泛白 → 用行为传递紧张感"}));

  // Empty content is valid, unlike missing content. It must give a zero score even though a
  // density over zero characters has no value. The chapter id is optional, as the first scan shows
  // by leaving it out.
  const auto empty =
      call("POST", "/api/v1/anti-ai/scan", ordered_json{{"content", ""}, {"chapter_id", "ch-9"}});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["total_hits"], 0);
  EXPECT_EQ(empty.body["severity_score"], 0.0);
  EXPECT_EQ(empty.body["overall_assessment"], "纯净");
  EXPECT_EQ(empty.body["hits"], ordered_json::array());
  EXPECT_EQ(empty.body["recommendations"], ordered_json::array());
  // This covers both scans, including the one that named a chapter.
  EXPECT_EQ(stored_audits(), before);
}

TEST_F(AntiAiRoutesTest, BadInputIsRefusedAndChangesNothing) {
  // Kept to show at the end that none of the refused updates touched a scene.
  const auto scenes_before = call("GET", "/api/v1/anti-ai/allowlist/scenes").body;
  std::string over;
  // One character past the limit of 200000, so a check that is off by one would let it through.
  for (int k = 0; k < 200001; ++k) over += "字";
  // A null body marks a request sent without one, as the GET cases do. field is the path of the
  // refused input, and its first part tells whether that came from the body, the query or the
  // path.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    ordered_json body;
    std::string field;
  };
  const std::vector<Case> kCases = {
      {"scan without content", "POST", "/api/v1/anti-ai/scan", ordered_json{{"chapter_id", "x"}},
       "body.content"},
      {"scan of a number", "POST", "/api/v1/anti-ai/scan", ordered_json{{"content", 5}},
       "body.content"},
      {"scan past 200000 characters", "POST", "/api/v1/anti-ai/scan",
       ordered_json{{"content", over}}, "body.content"},
      {"allow-list without scene", "POST", "/api/v1/anti-ai/allowlist",
       ordered_json{{"description", "x"}}, "body.scene_type"},
      {"allow-list with an empty scene", "POST", "/api/v1/anti-ai/allowlist",
       ordered_json{{"scene_type", ""}}, "body.scene_type"},
      {"allow-list with a blank scene", "POST", "/api/v1/anti-ai/allowlist",
       ordered_json{{"scene_type", "  "}}, "body.scene_type"},
      {"categories not a list", "POST", "/api/v1/anti-ai/allowlist",
       ordered_json{{"scene_type", "battle"}, {"allowed_categories", "比喻"}},
       "body.allowed_categories"},
      {"patterns not texts", "POST", "/api/v1/anti-ai/allowlist",
       ordered_json{{"scene_type", "battle"}, {"allowed_patterns", {1, 2}}},
       "body.allowed_patterns.0"},
      {"negative density", "POST", "/api/v1/anti-ai/allowlist",
       ordered_json{{"scene_type", "battle"}, {"max_density_per_1000", -0.5}},
       "body.max_density_per_1000"},
      {"limit 0", "GET", "/api/v1/anti-ai/audits/any?limit=0", nullptr, "query.limit"},
      {"limit 201", "GET", "/api/v1/anti-ai/audits/any?limit=201", nullptr, "query.limit"},
      {"last_n 0", "GET", "/api/v1/anti-ai/trend/any?last_n=0", nullptr, "query.last_n"},
      {"last_n 101", "GET", "/api/v1/anti-ai/trend/any?last_n=101", nullptr, "query.last_n"},
      {"chapter not a number", "GET", "/api/v1/anti-ai/audits/any/abc", nullptr,
       "path.chapter_number"},
      {"chapter not whole", "GET", "/api/v1/anti-ai/audits/any/1.5", nullptr,
       "path.chapter_number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Passing the null on would send a JSON body with the GET requests, so the case picks the call
    // without one.
    const auto answer = c.body.is_null() ? call(c.method, c.path) : call(c.method, c.path, c.body);
    // The cut keeps a failure message short even if the answer quotes the overlong text.
    EXPECT_EQ(answer.status, 422) << answer.body.dump().substr(0, 300);
    EXPECT_EQ(answer.body["success"], false);
    // This has to stop the test, since the next line indexes into the array.
    ASSERT_TRUE(answer.body["details"].is_array()) << answer.body.dump().substr(0, 300);
    // Only the first detail is compared. For the patterns {1, 2} both elements are wrong, and the
    // first one is reported with its index, as allowed_patterns.0.
    EXPECT_EQ(answer.body["details"][0]["field"], c.field);
  }
  // A density no JSON value of ours can write: past the double range.
  EXPECT_EQ(post_raw("/api/v1/anti-ai/allowlist",
                     R"({"scene_type": "battle", "max_density_per_1000": 1e999})"),
            422);
  // Several refused bodies name the existing scene "battle", so an update applied before
  // validation had finished would show up here.
  EXPECT_EQ(call("GET", "/api/v1/anti-ai/allowlist/scenes").body, scenes_before);
}

TEST_F(AntiAiRoutesTest, AllowListUpdatesReplaceOrAppendAScene) {
  const auto scenes = call("GET", "/api/v1/anti-ai/allowlist/scenes");
  ASSERT_EQ(scenes.status, 200);
  // The test needs the allow-list at its six starting scenes; a scene added to the same backend
  // earlier would break this and the later sizes.
  ASSERT_EQ(scenes.body.size(), 6u);
  EXPECT_EQ(scenes.body[0]["scene_type"], "default");
  // The position is noted because the update below must leave the scene in this place.
  EXPECT_EQ(scenes.body[1]["scene_type"], "battle");

  // 比喻 is sent twice on purpose: the stored list must hold it once, with the order of first
  // appearance kept. allowed_patterns is left out.
  const auto battle = call("POST", "/api/v1/anti-ai/allowlist",
                           ordered_json{{"scene_type", "battle"},
                                        {"allowed_categories", {"比喻", "比喻", "俗套"}},
                                        {"max_density_per_1000", 2.5},
                                        {"description", "鏖战"}});
  ASSERT_EQ(battle.status, 200) << battle.body.dump();
  EXPECT_EQ(battle.body, (ordered_json{{"status", "ok"}, {"scene_type", "battle"}}));
  const auto after = call("GET", "/api/v1/anti-ai/allowlist/scenes").body;
  ASSERT_EQ(after.size(), 6u);
  // The scene is replaced at index 1, not appended, and the patterns that were not sent come back
  // as an empty list.
  EXPECT_EQ(after[1], (ordered_json{{"scene_type", "battle"},
                                    {"allowed_categories", {"比喻", "俗套"}},
                                    {"allowed_patterns", ordered_json::array()},
                                    {"max_density_per_1000", 2.5},
                                    {"description", "鏖战"}}));

  // An unknown scene name with no other fields is enough to add a scene.
  ASSERT_EQ(call("POST", "/api/v1/anti-ai/allowlist", ordered_json{{"scene_type", "duel"}}).status,
            200);
  const auto grown = call("GET", "/api/v1/anti-ai/allowlist/scenes").body;
  ASSERT_EQ(grown.size(), 7u);
  // The new scene goes to the end, so the existing positions hold.
  EXPECT_EQ(grown[6]["scene_type"], "duel");
  // The density limit that applies when the request gives none.
  EXPECT_EQ(grown[6]["max_density_per_1000"], 1.0);
  // The statistic follows the current list, 6 + 1 = 7, and not the number of scenes at start.
  EXPECT_EQ(call("GET", "/api/v1/anti-ai/stats").body["layers"]["L3_allowlist_scenes"], 7);
}

TEST_F(AntiAiRoutesTest, StatsCategoriesAndRulesDescribeTheLayers) {
  const auto stats = call("GET", "/api/v1/anti-ai/stats");
  ASSERT_EQ(stats.status, 200) << stats.body.dump();
  // These counts are pinned, so adding or removing a pattern or a category means changing the
  // numbers here as well.
  EXPECT_EQ(stats.body["cliche_patterns"], 51);
  EXPECT_EQ(stats.body["categories_count"], 7);
  // The prompt counts are checked only against bounds and each other, so adding prompts does not
  // break the test.
  EXPECT_GT(stats.body["anti_ai_prompts"].get<int>(), 0);
  EXPECT_GE(stats.body["total_prompts"].get<int>(), stats.body["anti_ai_prompts"].get<int>());
  EXPECT_EQ(stats.body["layers"]["L1_positive_framing"], 8);
  EXPECT_EQ(stats.body["layers"]["L2_protocol_rules"], 5);
  EXPECT_EQ(stats.body["layers"]["L7_audit"], "active");

  const auto categories = call("GET", "/api/v1/anti-ai/categories");
  ASSERT_EQ(categories.status, 200);
  ASSERT_EQ(categories.body.size(), 7u);
  EXPECT_EQ(categories.body[0]["key"], "anti-ai");
  // The same number is reported by two routes and must agree.
  EXPECT_EQ(categories.body[0]["prompt_count"], stats.body["anti_ai_prompts"]);
  int total = 0;
  for (const auto& category : categories.body) total += category["prompt_count"].get<int>();
  // The counts of the seven categories must add up to the total from the stats, so a prompt left
  // out of the list would show as a gap.
  EXPECT_EQ(total, stats.body["total_prompts"].get<int>());

  const auto rules = call("GET", "/api/v1/anti-ai/rules");
  ASSERT_EQ(rules.status, 200);
  // One entry for each of the 8 rules that the stats report as L1_positive_framing.
  ASSERT_EQ(rules.body.size(), 8u);
  // The order is part of the expectation, since the loop compares by index. Each pair holds the
  // rule's key and its category.
  const std::vector<std::pair<std::string, std::string>> kCategories = {
      {"禁止直接陈述情绪", "角色情绪波动"},
      {"禁止微表情标签", "需要展现角色内在状态"},
      {"情绪降级", "角色面对负面事件"},
      {"禁止不是而是句式", "需要对比或转折"},
      {"禁止破折号转折", "需要语义转折或停顿"},
      {"禁止比喻", "需要修辞增强"},
      {"禁止全理性机器人", "高智商/冷静角色思考问题"},
      {"禁止统一情绪模板", "不同角色面对相同事件"},
  };
  for (std::size_t index = 0; index < kCategories.size(); ++index) {
    EXPECT_EQ(rules.body[index]["key"], kCategories[index].first);
    // Key and anti-pattern carry the same text, so both are compared with the first half of the
    // pair.
    EXPECT_EQ(rules.body[index]["anti_pattern"], kCategories[index].first);
    EXPECT_EQ(rules.body[index]["category"], kCategories[index].second);
    EXPECT_EQ(rules.body[index]["severity"], "warning");
    // The advice may be reworded freely; it only must not be empty.
    EXPECT_FALSE(rules.body[index]["positive_action"].get<std::string>().empty());
  }
}

TEST_F(AntiAiRoutesTest, StoredAuditsAreReadNewestChaptersFirstInAscendingOrder) {
  create_novel("audit-a");
  create_novel("audit-b");
  // Thirty chapters exceed the 20 that the trend returns by default, so the cut becomes visible.
  // Even chapters hold one cliché and odd ones get a plain sentence, so chapter 30 ends the list
  // with a hit.
  for (int chapter = 1; chapter <= 30; ++chapter) {
    store_audit("audit-a", chapter, chapter % 2 == 0 ? "她的指尖泛白。" : "平平常常的一天。");
  }
  // A second novel with its own chapter 1 would expose a query that ignores the novel id.
  store_audit("audit-b", 1, "目光深邃");

  const auto trend = call("GET", "/api/v1/anti-ai/trend/audit-a");
  ASSERT_EQ(trend.status, 200) << trend.body.dump();
  ASSERT_EQ(trend.body.size(), 20u);
  // The 20 newest of 30 chapters are 11 to 30. They are chosen from the end but listed in
  // ascending order, ready for a chart.
  EXPECT_EQ(trend.body.front()["chapter_number"], 11);
  EXPECT_EQ(trend.body.back()["chapter_number"], 30);
  // One hit in the 7 characters of the sentence, full stop included, gives 1 / 7 * 1000 = 142.86
  // hits per thousand characters.
  EXPECT_EQ(trend.body.back(), (ordered_json{{"chapter_number", 30},
                                             {"severity_score", 100.0},
                                             {"hit_density", 142.86},
                                             {"overall_assessment", "严重"},
                                             {"critical_hits", 1},
                                             {"total_hits", 1}}));

  const auto history = call("GET", "/api/v1/anti-ai/audits/audit-a?limit=10");
  ASSERT_EQ(history.status, 200);
  ASSERT_EQ(history.body.size(), 10u);
  // With a limit of 10 the newest chapters are kept, 21 to 30. Sorting ascending before the cut
  // would return 1 to 10 instead.
  EXPECT_EQ(history.body.front()["chapter_number"], 21);
  EXPECT_EQ(history.body.back()["chapter_number"], 30);
  // Without a limit all thirty come back, so the default here is larger than the trend's 20.
  EXPECT_EQ(call("GET", "/api/v1/anti-ai/audits/audit-a").body.size(), 30u);

  const auto one = call("GET", "/api/v1/anti-ai/audits/audit-b/1");
  ASSERT_EQ(one.status, 200) << one.body.dump();
  EXPECT_EQ(one.body["novel_id"], "audit-b");
  // The text has just four characters but counts two hits, because two patterns match in it; both
  // belong to the same category.
  EXPECT_EQ(one.body["total_hits"], 2);
  EXPECT_EQ(one.body["category_distribution"], (ordered_json{{"俗套", 2}}));
  EXPECT_EQ(one.body["top_patterns"], (ordered_json{"深邃眼神系列", "深邃"}));
  ASSERT_EQ(one.body["hits_detail"].size(), 2u);
  // 深邃 follows the two characters of 目光, so it starts at index 2.
  EXPECT_EQ(one.body["hits_detail"][1]["start"], 2);
  EXPECT_TRUE(one.body["created_at"].is_string());

  // One missing audit is a 404 even though the novel exists, while the list routes below answer an
  // unknown novel with an empty array.
  const auto missing = call("GET", "/api/v1/anti-ai/audits/audit-b/2");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "未找到该章节的审计结果");
  EXPECT_EQ(call("GET", "/api/v1/anti-ai/trend/no-such-book").body, ordered_json::array());
  EXPECT_EQ(call("GET", "/api/v1/anti-ai/audits/no-such-book").body, ordered_json::array());
}

}  // namespace
