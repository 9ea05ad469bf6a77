/*
 * Pins how a plan contract is chosen for a chapter and how its preflight compares the plan with
 * stored entities. Rows go in through raw SQL, then a reader over the same database turns them
 * into a contract or a report. The first test climbs the beat sources from nothing to deltas,
 * summary and caller; the second feeds one delta full of contradictions and checks issues, counts
 * and lock text together.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/plan_contract_reader.h"

using namespace vellumor::persistence;
using nlohmann::json;
using Json = nlohmann::ordered_json;

namespace {

class PlanContractReaderTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
    exec("INSERT INTO knowledge (id, novel_id) VALUES ('k1', 'n1')");
    // The prop starts as RESOLVED and held by c7; the preflight test depends on both values for
    // its mismatch and its lock text.
    exec(
        "INSERT INTO unified_props (id, novel_id, name, lifecycle_state, holder_character_id) "
        "VALUES ('p1', 'n1', '玉佩', 'RESOLVED', 'c7')");
  }
  void exec(const std::string& sql, const json& params = json::array()) {
    db_->get_connection().execute(sql, params);
    db_->get_connection().commit();
  }
};

TEST_F(PlanContractReaderTest, BeatsComeFromTheCallerTheSummaryOrTheDeltas) {
  PlanContractReader reader(*db_);
  // A negative chapter number is reported as 0 rather than passed through.
  EXPECT_EQ(reader.load_plan_contract("n1", -1).chapter_number, 0);
  EXPECT_EQ(reader.load_plan_contract("n1").source, "none");

  // These beats are not valid JSON, so the reader has to fall through to the delta instead of
  // throwing.
  exec(
      "INSERT INTO chapter_summaries (id, knowledge_id, chapter_number, micro_beats) VALUES ('s4', "
      "'k1', 4, 'oops')");
  exec(
      "INSERT INTO narrative_deltas (id, novel_id, chapter_number, source, payload_json) VALUES "
      "('d1', 'n1', 4, 'micro_beat_plan', ?)",
      json::array({R"({"active_entities": ["[[prop:p1|玉佩]]"]})"}));
  // No chapter is passed here, yet the contract reports 4, the one chapter that has rows.
  const auto from_deltas = reader.load_plan_contract("n1");
  EXPECT_EQ(from_deltas.chapter_number, 4);
  EXPECT_EQ(from_deltas.source, "narrative_deltas.micro_beat_plan");
  EXPECT_EQ(from_deltas.active_entities.size(), 1u);

  // With a readable beat list the summary outranks the delta, which is still stored.
  exec("UPDATE chapter_summaries SET micro_beats = ? WHERE id = 's4'",
       json::array({R"([{"cast_refs": ["林风"]}])"}));
  EXPECT_EQ(reader.load_plan_contract("n1", 4).source, "chapter_summaries.micro_beats");
  // An empty array still counts as the caller's beats: neither stored source fills in, so the p1
  // named by the delta stays out.
  const auto runtime = reader.load_plan_contract("n1", 4, Json::array());
  EXPECT_EQ(runtime.source, "runtime_micro_beats");
  EXPECT_TRUE(runtime.active_entities.empty());
}

TEST_F(PlanContractReaderTest, PreflightReportsMissingAnchorsAndHardOverrides) {
  exec(
      "INSERT INTO unified_characters (id, novel_id, name, mental_state) VALUES ('c7', 'n1', "
      "'林风', 'CALM')");
  exec("DROP TABLE IF EXISTS bible_characters");  // an older table a migration removed
  // Each entry triggers a known outcome: 苏晚 has no anchor, c404 has an anchor but no row, and c7
  // resolves cleanly. The prop is RESOLVED where ACTIVE is required (hard), c7 is CALM where ANGRY
  // is required (soft), and moving the resolved prop to DAMAGED is the hard override.
  exec(
      "INSERT INTO narrative_deltas (id, novel_id, chapter_number, source, payload_json) VALUES "
      "('d1', 'n1', 6, 'micro_beat_plan', ?)",
      json::array({R"({"cast_refs": ["苏晚", "[[char:c7|林风]]", "[[char:c404|无名]]"],
         "state_requirements": [{"entity": "[[prop:p1|玉佩]]", "key": "state", "must_be": "ACTIVE"},
                                {"entity": "[[char:c7|林风]]", "key": "mental_state", "must_be": "ANGRY"}],
         "state_changes": [{"entity": "[[prop:p1|玉佩]]", "key": "state", "to": "DAMAGED"}]})"}));
  PlanContractReader reader(*db_);
  const Json report = reader.preflight_plan_contract("n1", 6);
  std::string types;
  // Joining type and severity into one string checks the order of the issues as well as their
  // content.
  for (const auto& issue : report["issues"])
    types += issue["type"].get<std::string>() + "/" + issue["severity"].get<std::string>() + " ";
  EXPECT_EQ(types,
            "missing_entity_id/soft unknown_entity_anchor/soft state_requirement_mismatch/hard "
            "state_requirement_mismatch/soft potential_hard_override/hard ");
  // Counts the bare name and the anchor whose id has no row.
  EXPECT_EQ(report["missing_entity_ids"], 2);
  EXPECT_EQ(report["hard_blockers"], 2);
  EXPECT_EQ(report["issues"][0]["message"], "计划实体「苏晚」缺少 canonical id，不能进入硬锁。");
  EXPECT_EQ(report["issues"][2]["message"], "玉佩 的 state 当前为 RESOLVED，但计划要求 ACTIVE。");
  // Requirements come first in plan order, then the prop's current state; the holder appears as
  // the raw id c7, not as a name.
  EXPECT_EQ(report["state_lock"],
            "【状态锁（STATE_LOCK）】\n- 玉佩（prop:p1）.state 必须为 ACTIVE；当前=RESOLVED\n"
            "- 林风（char:c7）.mental_state 必须为 ANGRY；当前=CALM\n- "
            "玉佩（prop:p1）当前状态=RESOLVED，持有者=c7");
}

}  // namespace
