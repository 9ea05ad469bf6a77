/*
 * Exercises the governance repository on contracts, storylines, reports, events and open debts,
 * with the narrative debt repository writing the debt rows that both then read. Records go in
 * through the repositories, and raw SQL either damages a column or counts the rows that remain.
 * The tests fix which of several saved records is kept or returned, and that the two repositories
 * agree on which debts are open.
 */
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_governance_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain::governance;
using nlohmann::json;
using vellumor::domain::DebtType;
using vellumor::domain::NarrativeDebt;

namespace {

class GovernanceRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  // Governance writes go through the single writer; this test has none running.
  SqliteWritesBypass bypass_;
};

TEST_F(GovernanceRepositoryTest, ContractsStorylinesAndReports) {
  SqliteGovernanceRepository repository(*db_);
  SqliteGovernanceRepository again(*db_);  // building it twice creates and fails nothing
  EXPECT_FALSE(repository.get_contract("n1"));
  repository.save_contract({.novel_id = "n1", .title_promise = "逆袭", .theme_anchors = {"复仇"}});
  // Damages a single column. The contract must still be read, with that list empty and its other
  // fields intact.
  db_->get_connection().execute("UPDATE narrative_contracts SET theme_anchors_json = 'oops'");
  db_->get_connection().commit();
  EXPECT_TRUE(repository.get_contract("n1")->theme_anchors.empty());
  EXPECT_EQ(repository.get_contract("n1")->title_promise, "逆袭");

  repository.upsert_storyline(
      {.canonical_id = "s1", .novel_id = "n1", .canonical_key = "revenge", .title = "复仇"});
  repository.upsert_storyline({.canonical_id = "s0",
                               .novel_id = "n1",
                               .canonical_key = "love",
                               .title = "情缘",
                               .status = "done"});
  // The id is new but the key "revenge" is already taken in this novel. It has to fail, not
  // replace s1, and the list below still has two entries.
  EXPECT_ANY_THROW(repository.upsert_storyline(
      {.canonical_id = "s2", .novel_id = "n1", .canonical_key = "revenge", .title = "重复"}));
  const auto storylines = repository.list_storylines("n1");
  ASSERT_EQ(storylines.size(), 2u);
  EXPECT_EQ(storylines[0].canonical_id, "s1");  // "active" sorts before "done"
  repository.delete_storyline("s0");
  // Deleting a storyline that is already gone is not an error.
  repository.delete_storyline("s0");
  EXPECT_FALSE(repository.get_storyline("s0"));

  GovernanceReport report{.report_id = "r5",
                          .novel_id = "n1",
                          .chapter_number = 5,
                          .severity = "high",
                          .issues = {{"PROMISE", "high", "承诺落空", "细节", {"第5章"}, "补写"}},
                          .created_at = "2026-01-01T00:00:00+00:00"};
  repository.save_report(report);
  // The same report_id is saved again with a new review status and a new stamp. The status is
  // taken over, while the creation stamp stays that of the first save.
  report.review_status = "accepted";
  report.created_at = "2026-09-09T00:00:00+00:00";
  repository.save_report(report);
  // Created later than r5 but for an earlier chapter, so it shows that the latest report is chosen
  // by chapter before creation time.
  repository.save_report({.report_id = "r3",
                          .novel_id = "n1",
                          .chapter_number = 3,
                          .severity = "low",
                          .created_at = "2026-12-01T00:00:00+00:00"});
  const auto latest = repository.latest_report("n1").value();
  EXPECT_EQ(latest.report_id, "r5");
  EXPECT_EQ(latest.review_status, "accepted");
  EXPECT_EQ(latest.created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(latest.issues.at(0).evidence, std::vector<std::string>{"第5章"});
  repository.update_report_status("n1", "r5", "closed");
  EXPECT_EQ(repository.latest_report("n1")->review_status, "closed");
  // An event may belong to no chapter. The caller passes no time, so the stored created_at is
  // filled in on the way.
  repository.append_event("e1", "n1", "paused", std::nullopt, {{"why", "严重"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM governance_events WHERE created_at IS NOT NULL"), 1);
}

// Each save of a chapter repeats its events and its report: the chapter
// keeps the newest of each, and the reports the author reviewed; the book's
// other events all stay.
TEST_F(GovernanceRepositoryTest, AChapterKeepsItsNewestEventsAndReportsAndTheReviewedOnes) {
  SqliteGovernanceRepository repository(*db_);
  // The oldest report of chapter 4, and the only one reviewed. Its status is what saves it when
  // newer ones arrive.
  repository.save_report({.report_id = "reviewed",
                          .novel_id = "n1",
                          .chapter_number = 4,
                          .severity = "low",
                          .created_at = "2026-01-01T00:00:00+00:00",
                          .review_status = "accepted"});
  for (const char* id : {"old", "newest"}) {
    // "old" and "newest" carry the same created_at, so the stamp cannot decide between them: the
    // one saved last stays. The chapter 5 pair shows that each chapter is trimmed by itself.
    repository.save_report({.report_id = id,
                            .novel_id = "n1",
                            .chapter_number = 4,
                            .severity = "low",
                            .created_at = "2026-01-02T00:00:00+00:00"});
    repository.save_report({.report_id = std::string(id) + "-ch5",
                            .novel_id = "n1",
                            .chapter_number = 5,
                            .severity = "low",
                            .created_at = "2026-01-02T00:00:00+00:00"});
  }
  std::set<std::string> reports;
  for (const auto& row :
       db_->fetch_all("SELECT report_id FROM governance_reports", json::array())) {
    reports.insert(row["report_id"].get<std::string>());
  }
  EXPECT_EQ(reports, (std::set<std::string>{"reviewed", "newest", "newest-ch5"}));

  for (int round = 0; round < 3; ++round) {
    // The first three kinds are trimmed to the newest for a chapter. The pause event is saved with
    // the same chapter but is kept in every round.
    for (const char* type : {"ChapterPreparedEvent", "ChapterCommittedEvent",
                             "GovernanceEvaluatedEvent", "AutopilotPausedForGovernanceEvent"}) {
      repository.append_event(std::string(type) + std::to_string(round), "n1", type, 4,
                              json::object());
    }
    // Has no chapter, so the trimming by chapter must not touch it.
    repository.append_event("review" + std::to_string(round), "n1", "GovernanceReviewAction",
                            std::nullopt, json::object());
  }
  repository.append_event("other-chapter", "n1", "ChapterCommittedEvent", 5, json::object());
  // The event ids end in their round, so '%2' picks those of the last one: one for each of the
  // four kinds.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM governance_events WHERE chapter_number = 4 AND event_id LIKE '%2'"),
      4)
      << "the newest of each kind";
  // All three pauses remain, although they share a chapter and a type.
  EXPECT_EQ(count("SELECT COUNT(*) FROM governance_events WHERE event_type = "
                  "'AutopilotPausedForGovernanceEvent'"),
            3);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM governance_events WHERE event_type = 'GovernanceReviewAction'"),
      3);
  // Four events from the last round, the 2 earlier pauses, 3 review actions and the single event
  // of chapter 5 make 10.
  EXPECT_EQ(count("SELECT COUNT(*) FROM governance_events"), 4 + 2 + 3 + 1);
}

TEST_F(GovernanceRepositoryTest, OpenDebtsAreThoseWithoutAResolvedChapter) {
  SqliteWritesBypass bypass;
  SqliteNarrativeDebtRepository debts(*db_);
  for (int i = 0; i < 12; ++i) {
    // d0 and d1 have no due chapter; the rest run from 28 for d2 down to 19 for d11. The latest
    // saved is thus due first, so the order of saving cannot pass for the order by due chapter.
    const std::optional<int> due = i < 2 ? std::nullopt : std::optional<int>(30 - i);
    debts.save(NarrativeDebt("d" + std::to_string(i), "n1", DebtType::kStoryline, "债", 1, due));
  }
  // One paid and one abandoned debt, both due at chapter 2. If they counted as open they would
  // come before d11.
  debts.save(NarrativeDebt("paid", "n1", DebtType::kStoryline, "债", 1, 2).resolve(3));
  debts.save(NarrativeDebt("gone", "n1", DebtType::kStoryline, "债", 1, 2).abandon());
  // Twelve debts are open, so the limit of 8 cuts the list, and the earliest due must be the ones
  // kept.
  const auto open = SqliteGovernanceRepository(*db_).list_open_debts("n1", 8);
  ASSERT_EQ(open.size(), 8u);
  EXPECT_EQ(open.front()["id"], "d11");  // due 19, the earliest
  EXPECT_EQ(SqliteGovernanceRepository(*db_).list_open_debts("n1").back()["id"],
            "d0");  // no due chapter, oldest
}

// Every reader of open debts agrees on which are open: those without a
// resolved chapter. A paid debt (its chapter) and an abandoned one (-1) are
// closed for all of them, whether or not they were flagged overdue first, and
// another book's debt is never read.
TEST_F(GovernanceRepositoryTest, EveryReaderOfOpenDebtsLeavesOutPaidAndAbandonedOnes) {
  SqliteNarrativeDebtRepository debts(*db_);
  add_novel("n2");
  const std::vector<std::string> kEntity = {"林川"};
  // The five debts share an entity and a type, so the readers by entity and by type can only tell
  // them apart by being open and by their novel.
  debts.save(NarrativeDebt("open", "n1", DebtType::kStoryline, "林川的誓约", 1, 4, 2, false,
                           std::nullopt, kEntity));
  debts.save(NarrativeDebt("late", "n1", DebtType::kStoryline, "林川的旧账", 1, 2, 2, false,
                           std::nullopt, kEntity)
                 .mark_overdue());
  // Flagged overdue before it is paid: a reader that looked at the flag alone would still return
  // it.
  debts.save(NarrativeDebt("paid", "n1", DebtType::kStoryline, "林川的仇", 1, 2, 2, false,
                           std::nullopt, kEntity)
                 .mark_overdue()
                 .resolve(3));
  debts.save(NarrativeDebt("gone", "n1", DebtType::kStoryline, "林川的信", 1, 3, 2, false,
                           std::nullopt, kEntity)
                 .abandon());
  debts.save(NarrativeDebt("other", "n2", DebtType::kStoryline, "林川的别书", 1, 2, 2, false,
                           std::nullopt, kEntity));

  auto ids_of = [](const std::vector<NarrativeDebt>& found) {
    std::set<std::string> ids;
    for (const auto& debt : found) ids.insert(debt.id);
    return ids;
  };
  std::set<std::string> governance_ids;
  for (const auto& row : SqliteGovernanceRepository(*db_).list_open_debts("n1"))
    governance_ids.insert(row["id"].get<std::string>());

  const std::set<std::string> kOpen = {"open", "late"};
  // The readers are run here, before the batch flagging below changes any row. At chapter 3,
  // get_due_soon takes in the debt due at 4 as well as the one already past its due chapter 2.
  const std::vector<std::pair<const char*, std::set<std::string>>> kReaders = {
      {"governance list_open_debts", governance_ids},
      {"get_unresolved", ids_of(debts.get_unresolved("n1"))},
      {"get_by_type", ids_of(debts.get_by_type("n1", DebtType::kStoryline))},
      {"get_by_entity", ids_of(debts.get_by_entity("n1", "林川"))},
      {"get_due_soon", ids_of(debts.get_due_soon("n1", 3))},
  };
  for (const auto& [reader, ids] : kReaders) EXPECT_EQ(ids, kOpen) << reader;
  // Only "late" has been flagged so far. The paid debt was flagged too, but it is closed and stays
  // out.
  EXPECT_EQ(ids_of(debts.get_overdue("n1")), std::set<std::string>{"late"});

  // Flagging overdue touches open debts only: the abandoned one, due before
  // chapter 9, stays as it was.
  debts.mark_overdue_batch("n1", 9);
  // Both open debts, due at 4 and 2, lie before chapter 9 and are now flagged.
  EXPECT_EQ(ids_of(debts.get_overdue("n1")), kOpen);
  // No closed debt carries the flag in its row, and that includes the paid one, which was flagged
  // before it was resolved.
  EXPECT_EQ(count("SELECT COUNT(*) FROM narrative_debts WHERE is_overdue = 1 AND resolved_chapter "
                  "IS NOT NULL"),
            0);
}

}  // namespace
