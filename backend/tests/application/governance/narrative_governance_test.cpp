// Book-level governance over a real database file: contract, budget,
// evaluation, pause, merges and review actions.

#include <gtest/gtest.h>

#include <algorithm>

#include "application/governance/narrative_governance_service.h"
#include "application/governance/storyline_keys.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_governance_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"

namespace vellumor::application::governance {
namespace {

using Json = nlohmann::ordered_json;

TEST(StorylineKeys, KeysIgnoreStorylineWordsAndPunctuation) {
  // " 【支线】Sword-Path! " loses the storyline word, the brackets, the hyphen and the exclamation
  // mark, and its letters turn lower-case. A title with nothing left over, such as 故事线, gets the
  // key "untitled".
  const std::pair<const char*, const char*> kCases[] = {
      {"主线：复仇之路", "复仇之路"},
      {"复仇之路", "复仇之路"},
      {" 【支线】Sword-Path! ", "swordpath"},
      {"故事线", "untitled"},
      {"", "untitled"},
  };
  for (const auto& [input, key] : kCases) EXPECT_EQ(normalize_storyline_key(input), key) << input;
  // The first two titles share a key, so the first spelling stays and the second goes. The empty
  // title is dropped rather than kept as "untitled".
  EXPECT_EQ(merge_aliases({{"主线：复仇之路", " 复仇之路 "}, {"", "新线"}}),
            (std::vector<std::string>{"主线：复仇之路", "新线"}));
  // The id is worked out from the novel and the normalised key, so a storyline word in front does
  // not change it, while the same title in another novel gets another id.
  EXPECT_EQ(canonical_id_for("n1", "主线：复仇之路"), canonical_id_for("n1", "复仇之路"));
  EXPECT_NE(canonical_id_for("n1", "复仇之路"), canonical_id_for("n2", "复仇之路"));
  EXPECT_EQ(canonical_id_for("n1", "x").size(), 20u);
}

TEST(GovernanceRules, StagesAndHitRates) {
  struct Stage {
    int chapter, target;
    const char* stage;
  };
  // The edges follow chapter over target: 20 / 80 = 0.25 is still opening and 90 / 100 = 0.9 still
  // convergence. Chapter 12 with a target of 10 is opening, so a target that small is not taken at
  // its word.
  for (const auto& c :
       {Stage{21, 0, "development"}, Stage{12, 10, "opening"}, Stage{90, 100, "convergence"},
        Stage{91, 100, "finale"}, Stage{20, 80, "opening"}}) {
    EXPECT_EQ(story_stage(c.chapter, c.target), c.stage) << c.chapter << "/" << c.target;
  }
  // A target of zero cannot be divided by; the result fits a target of 80, as 21 / 80 = 0.2625,
  // just past the 0.25 that still counts as opening.
  EXPECT_DOUBLE_EQ(story_progress(21, 0), 0.2625);

  domain::governance::NarrativeContract contract;
  contract.theme_anchors = {"孤独", "一个很长很长的主题锚点，复仇"};  // 13 characters: cut at "，"
  EXPECT_DOUBLE_EQ(promise_hit_rate("  ", contract), 0.0);
  // Whitespace inside the text is ignored, so 复 仇 matches the piece 复仇 of the long anchor. 孤独 is
  // missing: one hit out of two gives 0.5.
  EXPECT_DOUBLE_EQ(promise_hit_rate("他为了复 仇而来", contract), 0.5);
  EXPECT_DOUBLE_EQ(promise_hit_rate("孤独的复仇", contract), 1.0);
  contract.theme_anchors = {"x"};
  EXPECT_DOUBLE_EQ(promise_hit_rate("任何正文", contract), 1.0);  // no anchor of two characters
}

class GovernanceTest : public DatabaseTest {
 protected:
  // The novel starts as "running", so a pause shows as a change in its row. Just the repository,
  // the database and the pause callback are set; paused_ records the ids the callback receives.
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1", "running");
    repository_ = std::make_unique<persistence::SqliteGovernanceRepository>(*db_);
    NarrativeGovernanceServiceImpl::Collaborators parts;
    parts.governance = repository_.get();
    parts.db = db_.get();
    parts.on_paused = [this](const std::string& novel_id) { paused_.push_back(novel_id); };
    service_ = std::make_unique<NarrativeGovernanceServiceImpl>(parts);
  }
  // Leaves the title promise and the core question blank, so the theme anchors are the one promise
  // the contract states.
  void contract_of(std::vector<std::string> anchors) {
    service_->update_contract(
        "n1", Json{{"title_promise", ""}, {"core_question", ""}, {"theme_anchors", anchors}});
  }
  // Counts the events of the whole database, not of one novel, which the review test relies on.
  long long events(const std::string& type) {
    return count("SELECT COUNT(*) FROM governance_events WHERE event_type = ?",
                 nlohmann::json::array({type}));
  }
  void add_storylines(int active) {
    for (int i = 0; i < active; ++i) {
      service_->merge_storylines("n1", Json{{"title", "线" + std::to_string(i)}});
    }
  }

  persistence::SqliteWritesBypass direct_writes_;
  std::unique_ptr<persistence::SqliteGovernanceRepository> repository_;
  std::unique_ptr<NarrativeGovernanceServiceImpl> service_;
  std::vector<std::string> paused_;
};

// The text lacks the anchor 孤独, and at chapter 3 it already gives away 真相大白. The report is
// critical although the drift by itself is rated high.
TEST_F(GovernanceTest, AnEarlyDriftWithAPayoffIsCriticalAndPausesTheBook) {
  contract_of({"孤独"});
  const auto report = service_->commit_chapter("n1", 3, "最终真相大白。", Json::object());
  EXPECT_EQ(report.severity, "critical");
  EXPECT_TRUE(report.should_pause_autopilot);
  ASSERT_EQ(report.issues.size(), 2u);
  EXPECT_EQ(report.issues[0].code, "promise_drift");
  EXPECT_EQ(report.issues[0].severity, "high");
  EXPECT_EQ(report.issues[1].evidence, std::vector<std::string>{"真相大白"});
  // Equality of ordered_json objects depends on key order too, so the fields must stand here in
  // the order the service writes them.
  EXPECT_EQ(report.budget_patch, Json({{"must_reduce_new_storylines", false},
                                       {"must_retouch_promise", true},
                                       {"allowed_reveal_level", "hint"}}));
  // A pause shows in three places, checked in turn: the novel's row, the callback and an event.
  const auto row = db_->fetch_one(
      "SELECT autopilot_status, current_stage, audit_progress FROM novels WHERE id = 'n1'");
  EXPECT_EQ((*row)["autopilot_status"], "stopped");
  EXPECT_EQ((*row)["current_stage"], "paused_for_review");
  EXPECT_EQ((*row)["audit_progress"], "叙事治理发现严重结构风险，已暂停自动驾驶。");
  EXPECT_EQ(paused_, std::vector<std::string>{"n1"});
  EXPECT_EQ(events("ChapterCommittedEvent"), 1);
  EXPECT_EQ(events("AutopilotPausedForGovernanceEvent"), 1);
  // The evaluation's event names the stored report; the pause keeps it whole.
  const auto evaluated = db_->fetch_one(
      "SELECT e.payload_json AS payload FROM governance_events e JOIN governance_reports r "
      "ON r.report_id = json_extract(e.payload_json, '$.report_id') WHERE e.event_type = "
      "'GovernanceEvaluatedEvent'");
  ASSERT_TRUE(evaluated.has_value()) << "the event names the stored report";
  // The stored payload's key order is the store's own, so it is compared field by field.
  const Json payload = Json::parse((*evaluated)["payload"].get<std::string>());
  EXPECT_EQ(payload.size(), 3U) << payload.dump();
  EXPECT_EQ(payload.value("report_id", ""), report.report_id);
  EXPECT_EQ(payload.value("chapter_number", 0), 3);
  EXPECT_EQ(payload.value("severity", ""), "critical");
  const auto paused = db_->fetch_one(
      "SELECT payload_json AS payload FROM governance_events WHERE event_type = "
      "'AutopilotPausedForGovernanceEvent'");
  EXPECT_EQ(Json::parse((*paused)["payload"].get<std::string>())["issues"].size(), 2u);
}

TEST_F(GovernanceTest, ALaterDriftIsMediumAndTightensTheNextBudget) {
  contract_of({"孤独", "成长", "救赎", "复仇", "第五"});
  // With 40 chapters, chapter 13 stands at 0.325, past the opening. The same sentence that paused
  // the book at chapter 3 now raises one issue, and the report is medium.
  db_->get_connection().execute("UPDATE novels SET target_chapters = 40 WHERE id = 'n1'");
  db_->get_connection().commit();
  // Taken before the commit, so 1 here against 0 afterwards shows that the cut comes from the
  // report on chapter 13.
  const auto before = service_->preview_chapter_budget("n1", 14);
  EXPECT_EQ(before["max_new_storylines"], 1);
  const auto report = service_->commit_chapter("n1", 13, "最终真相大白。", Json::object());
  EXPECT_EQ(report.severity, "medium");
  EXPECT_FALSE(report.should_pause_autopilot);
  ASSERT_EQ(report.issues.size(), 1u);
  const Json prepared = service_->prepare_chapter("n1", 14);
  EXPECT_EQ(prepared["budget"]["max_new_storylines"], 0);
  EXPECT_EQ(prepared["budget"]["notes"],
            Json::array({"上一章治理报告要求本章优先修复承诺漂移或叙事债务。"}));
  // Five anchors are set and four are passed on, in their order; 第五 is left out.
  EXPECT_EQ(prepared["budget"]["must_serve_promise_tags"],
            Json::array({"孤独", "成长", "救赎", "复仇"}));
  EXPECT_EQ(prepared["context_request"]["promise_tags"].size(), 4u);
  EXPECT_EQ(events("ChapterPreparedEvent"), 1);  // the preview writes none
  EXPECT_TRUE(paused_.empty());
  const auto row = db_->fetch_one("SELECT autopilot_status FROM novels WHERE id = 'n1'");
  EXPECT_EQ((*row)["autopilot_status"], "running");
}

TEST_F(GovernanceTest, InflationAndCausalGapsFollowTheirThresholds) {
  // With no anchors the hit rate is 1.0, so no drift issue stands before the storyline issue that
  // is looked for at issues[0].
  contract_of({});
  struct Case {
    int chapter;
    int active;
    bool inflation;
  };
  int present = 0;
  for (const auto& c : {Case{6, 5, true}, Case{20, 8, false}, Case{21, 9, false}}) {
    add_storylines(c.active - present);
    present = c.active;
    const auto report = service_->commit_chapter("n1", c.chapter, "正文", Json::object());
    const bool raised = !report.issues.empty() && report.issues[0].code == "storyline_inflation";
    EXPECT_EQ(raised, c.inflation) << c.chapter;
  }
  const auto gap = service_->commit_chapter("n1", 2, "正文", Json{{"causal_edges_stored", false}});
  ASSERT_FALSE(gap.issues.empty());
  EXPECT_EQ(gap.issues.back().code, "causal_gap");
  EXPECT_TRUE(service_->commit_chapter("n1", 1, "正文", Json{{"causal_edges_stored", false}})
                  .issues.size() <= 1);
  // A missing causal_edges_stored is not read as false: with an empty object no gap is raised.
  for (const auto& issue : service_->commit_chapter("n1", 22, "正文", Json::object()).issues) {
    EXPECT_NE(issue.code, "causal_gap");
  }
}

TEST_F(GovernanceTest, ReviewActionsMapTheirWordsAndTouchOnlyTheNovelsReport) {
  contract_of({"孤独"});
  const auto report = service_->commit_chapter("n1", 3, "正文", Json::object());
  // ignore and modify turn into statuses, postpone passes through unchanged, and an empty action
  // counts as accepted. The last case names no report.
  const std::pair<Json, const char*> kCases[] = {
      {Json{{"report_id", report.report_id}, {"action", "ignore"}}, "ignored"},
      {Json{{"report_id", report.report_id}, {"action", "postpone"}}, "postpone"},
      {Json{{"report_id", report.report_id}, {"action", ""}}, "accepted"},
      {Json{{"report_id", ""}, {"action", "modify"}}, "modified"},
  };
  for (const auto& [payload, status] : kCases) {
    EXPECT_EQ(service_->review_action("n1", payload)["status"], status) << payload.dump();
  }
  // The third case was the last to name the report, so its "accepted" stands; the "modified" of
  // the fourth changed no report.
  EXPECT_EQ(repository_->latest_report("n1")->review_status, "accepted");
  service_->review_action("other", Json{{"report_id", report.report_id}, {"action", "ignore"}});
  EXPECT_EQ(repository_->latest_report("n1")->review_status, "accepted");
  // Four cases and the call for "other" make five: the event is written even when no report is
  // touched.
  EXPECT_EQ(events("GovernanceReviewAction"), 5);
}

TEST_F(GovernanceTest, MergesGatherAliasesAndRefuseAnotherStorylinesKey) {
  const auto a = service_->merge_storylines("n1", Json{{"title", "主线：复仇之路"}});
  const auto b = service_->merge_storylines("n1", Json{{"title", "寻亲"}});
  // The blank source id is dropped. 复仇之路 shares its key with 主线：复仇之路, so it adds no second alias,
  // and the new title is not listed among the aliases.
  const auto merged =
      service_->merge_storylines("n1", Json{{"source_ids", {a.canonical_id, b.canonical_id, " "}},
                                            {"title", "大合流"},
                                            {"aliases", {"复仇之路"}}});
  EXPECT_EQ(merged.aliases, (std::vector<std::string>{"主线：复仇之路", "寻亲"}));
  EXPECT_EQ(merged.source_storyline_ids,
            (std::vector<std::string>{a.canonical_id, b.canonical_id}));
  EXPECT_EQ(repository_->list_storylines("n1").size(), 1u);

  // A storyline made elsewhere (a back-fill names it after its planning id)
  // holds the key "独行"; a merge that would make a second one is refused.
  domain::governance::CanonicalStoryline planned;
  // The plan id goes into this canonical id, so it differs from one worked out from 独行 alone. The
  // clash below is therefore one of keys, not of ids.
  planned.canonical_id = canonical_id_for("n1", "独行", {"plan-1"});
  planned.novel_id = "n1";
  planned.canonical_key = "独行";
  planned.title = "独行";
  repository_->upsert_storyline(planned);
  EXPECT_ANY_THROW(service_->merge_storylines("n1", Json{{"source_ids", {planned.canonical_id}}}));
  EXPECT_TRUE(repository_->get_storyline(planned.canonical_id));
  EXPECT_EQ(repository_->list_storylines("n1").size(), 2u);
}

// The state read stored the contract it showed and wrote an event for it:
// it shows the contract the book would get, and the first write stores it.
TEST_F(GovernanceTest, AContractIsMadeOnceFromTheNovelAndStateShowsTheBudget) {
  const Json state = service_->get_state("n1");
  EXPECT_EQ(state["contract"]["title_promise"], "书 n1");
  EXPECT_EQ(state["contract"]["forbidden_early_payoffs"].size(), 3u);
  EXPECT_EQ(state["latest_report"], Json());
  EXPECT_EQ(state["chapter_budget_preview"]["chapter_number"], 1);
  EXPECT_EQ(service_->get_state("n1")["contract"]["title_promise"], "书 n1");
  EXPECT_FALSE(repository_->get_contract("n1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM governance_events"), 0);

  service_->prepare_chapter("n1", std::nullopt);
  ASSERT_TRUE(repository_->get_contract("n1"));
  EXPECT_EQ(repository_->get_contract("n1")->title_promise, "书 n1");
  // Reading after the contract is stored must add neither a second contract event nor another
  // prepared event.
  service_->get_state("n1");
  EXPECT_EQ(events("NarrativeContractCreated"), 1);
  EXPECT_EQ(events("ChapterPreparedEvent"), 1);
}

// The book's storylines fill in canonical lines: the read shows them
// without storing them, and a merge of a line it showed finds it.
TEST_F(GovernanceTest, StateShowsTheLinesOfTheBooksStorylinesAndAMergeStoresThem) {
  persistence::SqliteStorylineRepository planning(*db_);
  domain::Storyline revenge("plan-1", domain::NovelId("n1"), domain::StorylineType::kRevenge,
                            domain::StorylineStatus::kActive, 1, 9);
  revenge.name = "复仇之路";
  planning.save(revenge);
  // The fixture's service was given no planning storylines, so this test makes its own over the
  // same repository.
  NarrativeGovernanceServiceImpl::Collaborators parts;
  parts.governance = repository_.get();
  parts.planning_storylines = &planning;
  parts.db = db_.get();
  NarrativeGovernanceServiceImpl service(parts);

  const Json state = service.get_state("n1");
  ASSERT_EQ(state["canonical_storylines"].size(), 1u) << state.dump();
  // The id has to be the same on the next read, since a merge names the line by it before it is
  // stored.
  const std::string shown = state["canonical_storylines"][0]["canonical_id"];
  EXPECT_EQ(state["canonical_storylines"][0]["title"], "复仇之路");
  EXPECT_TRUE(repository_->list_storylines("n1").empty());
  EXPECT_EQ(service.get_state("n1")["canonical_storylines"][0]["canonical_id"], shown);

  // Unfound, the shown line would have no part in the merge.
  const auto merged =
      service.merge_storylines("n1", Json{{"source_ids", {shown}}, {"title", "复仇"}});
  EXPECT_EQ(merged.aliases, (std::vector<std::string>{"复仇之路"}));
  // Searched for rather than compared whole: the point is that the planning id is among the
  // sources, whatever stands beside it.
  EXPECT_NE(
      std::find(merged.source_storyline_ids.begin(), merged.source_storyline_ids.end(), "plan-1"),
      merged.source_storyline_ids.end());
  EXPECT_TRUE(repository_->get_storyline(merged.canonical_id));
  EXPECT_FALSE(repository_->get_storyline(shown));
}

// The state's open debts and the budget's carried-over ids are the debts
// still to be paid: a paid and an abandoned debt appear in neither.
TEST_F(GovernanceTest, StateAndBudgetCarryOnlyUnpaidDebts) {
  persistence::SqliteNarrativeDebtRepository debts(*db_);
  debts.save(domain::NarrativeDebt("owed", "n1", domain::DebtType::kStoryline, "欠下的约定", 1, 5));
  // resolve and abandon return the changed debt, and it is that result which is saved.
  debts.save(domain::NarrativeDebt("paid", "n1", domain::DebtType::kStoryline, "已还的约定", 1, 2)
                 .resolve(2));
  debts.save(domain::NarrativeDebt("gone", "n1", domain::DebtType::kStoryline, "放弃的约定", 1, 2)
                 .abandon());
  const Json state = service_->get_state("n1");
  ASSERT_EQ(state["open_debts"].size(), 1u);
  EXPECT_EQ(state["open_debts"][0]["id"], "owed");
  EXPECT_EQ(state["chapter_budget_preview"]["carry_over_debt_ids"], Json::array({"owed"}));
}

}  // namespace
}  // namespace vellumor::application::governance
