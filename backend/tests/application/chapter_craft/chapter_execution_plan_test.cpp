// The chapter plan document: construction and reading refuse a broken rule
// with the field's name, and writing gives the one JSON form.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/plan/abstract_planning_node.h"
#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

// Starts from a plan that reads without error and lets the caller alter it in place, so a case
// shows just its own change. The first atom has no weight and the second has a whole number, which
// the writing test below relies on.
Json plan_with(const std::function<void(Json&)>& change) {
  Json plan = {{"envelope", {{"target_chapter_words", 2500}}},
               {"atoms", Json::array({{{"id", "b1"}, {"intent", "渡口相遇"}},
                                      {{"id", "b2"}, {"intent", "雨夜追逐"}, {"weight", 2}}})}};
  change(plan);
  return plan;
}

// The field a read names, or "" when the plan reads.
std::string refused_field(const Json& plan) {
  // The plan itself is thrown away; what counts is whether reading throws. Another exception type,
  // such as a JSON type error, is not caught here and fails the test, so wrong types must also be
  // refused by field name.
  try {
    plan_from_json(plan);
    return "";
  } catch (const PlanValidationError& error) {
    return error.field();
  }
}

TEST(ChapterExecutionPlanTest, ReadingRefusesEachBrokenRuleByItsField) {
  // An empty field means that the changed plan must read.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* field;
  };
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  // Limits are tested on both sides and belong to the accepted range: 200 and 100000 words,
  // weights 0.01 and 100. Fields inside a list carry their position from 0, as in atoms[1].weight.
  // An intent of one space passes, since just the empty string is refused.
  const Case cases[] = {
      {"199 words", [](Json& p) { p["envelope"]["target_chapter_words"] = 199; },
       "envelope.target_chapter_words"},
      {"200 words", [](Json& p) { p["envelope"]["target_chapter_words"] = 200; }, ""},
      {"100000 words", [](Json& p) { p["envelope"]["target_chapter_words"] = 100000; }, ""},
      {"100001 words", [](Json& p) { p["envelope"]["target_chapter_words"] = 100001; },
       "envelope.target_chapter_words"},
      {"weight 0.009", [](Json& p) { p["atoms"][1]["weight"] = 0.009; }, "atoms[1].weight"},
      {"weight 0.01", [](Json& p) { p["atoms"][1]["weight"] = 0.01; }, ""},
      {"weight 100", [](Json& p) { p["atoms"][1]["weight"] = 100; }, ""},
      {"weight 100.5", [](Json& p) { p["atoms"][1]["weight"] = 100.5; }, "atoms[1].weight"},
      {"weight text", [](Json& p) { p["atoms"][0]["weight"] = "重"; }, "atoms[0].weight"},
      {"id of 64", [&](Json& p) { p["atoms"][0]["id"] = id64; }, ""},
      {"id of 65", [&](Json& p) { p["atoms"][0]["id"] = id65; }, "atoms[0].id"},
      {"id of 64 Chinese",
       [](Json& p) {
         // The id limit counts characters, not bytes: 64 of these take 192 bytes in UTF-8 and
         // still pass, while 65 Latin letters do not.
         std::string id;
         for (int i = 0; i < 64; ++i) id += "节";
         p["atoms"][0]["id"] = id;
       },
       ""},
      {"empty id", [](Json& p) { p["atoms"][0]["id"] = ""; }, "atoms[0].id"},
      {"empty intent", [](Json& p) { p["atoms"][1]["intent"] = ""; }, "atoms[1].intent"},
      {"blank intent", [](Json& p) { p["atoms"][1]["intent"] = " "; }, ""},
      {"missing intent", [](Json& p) { p["atoms"][0].erase("intent"); }, "atoms[0].intent"},
      {"missing envelope", [](Json& p) { p.erase("envelope"); }, "envelope"},
      {"atoms not a list", [](Json& p) { p["atoms"] = "b1"; }, "atoms"},
      {"unknown mode",
       [](Json& p) {
         // Modes in the provenance and in an atom's extensions are free text to the reader, so
         // unknown values are kept and not refused.
         p["provenance"] = {{"mode", "autopilot_reviewed"}};
         p["atoms"][0]["extensions"] = {{"decomposition_mode", "hand_made"}};
       },
       ""},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(refused_field(plan_with(test_case.change)), test_case.field);
  }
}

TEST(ChapterExecutionPlanTest, ConstructorsRefuseWithTheFieldInTheMessage) {
  try {
    // A constructor knows nothing of the document around it, so the field is the bare name,
    // without the "envelope." that reading puts before it.
    PlanningEnvelope(std::nullopt, std::nullopt, 199);
    FAIL() << "199 words accepted";
  } catch (const PlanValidationError& error) {
    EXPECT_EQ(error.field(), "target_chapter_words");
    EXPECT_EQ(std::string(error.what()),
              "target_chapter_words：须在 200 到 100000 之间（当前 199）");
  }
  // The constructor holds the same lower bound as reading: 0.0 is refused, while 0.01 passes on
  // the next line together with a blank intent.
  EXPECT_THROW(PlanAtomSpec("b1", "意图", 0.0), PlanValidationError);
  EXPECT_NO_THROW(PlanAtomSpec("b1", " ", 0.01));
}

TEST(ChapterExecutionPlanTest, WritesTheOneFormAndDropsUndeclaredKeys) {
  // Two undeclared keys, one at the top and one inside an atom, must vanish, while the declared
  // provenance must come through.
  Json given = plan_with([](Json& p) {
    p["micro_beats"] = Json::array({"旧字段"});
    p["atoms"][0]["note"] = "多余";
    p["provenance"] = {{"mode", "autopilot_reviewed"}};
  });
  const ChapterExecutionPlan plan = plan_from_json(given);
  const Json written = to_json(plan);
  // The dumped text is compared because it also fixes key order and number form: JSON equality
  // would take 2 and 2.0 as the same. Absent optional values are written as null, absent
  // extensions as an empty object, and the missing weight as 1.0.
  EXPECT_EQ(
      written.dump(),
      R"({"schema_version":"vellumor.chapter_plan.v1","envelope":{"novel_id":null,"chapter_number":null,)"
      R"("target_chapter_words":2500,"source_outline_hash":null},"atoms":[{"id":"b1","intent":"渡口相遇",)"
      R"("weight":1.0,"source_hint":null,"extensions":{}},{"id":"b2","intent":"雨夜追逐","weight":2.0,)"
      R"("source_hint":null,"extensions":{}}],"extensions":{},"provenance":{"mode":"autopilot_reviewed"}})");
  // Written again, it reads back to the same form.
  EXPECT_EQ(to_json(plan_from_json(written)), written);
}

TEST(ChapterExecutionPlanTest, AnEnvelopeAloneReadsWithEveryDefault) {
  // The envelope may be empty but must be there: the table above has a plan without one refused.
  const ChapterExecutionPlan plan = plan_from_json({{"envelope", Json::object()}});
  EXPECT_EQ(plan.schema_version, "vellumor.chapter_plan.v1");
  EXPECT_EQ(plan.envelope.target_chapter_words, 2500);
  EXPECT_TRUE(plan.atoms.empty());
  EXPECT_EQ(plan.extensions, Json::object());
  EXPECT_EQ(plan.provenance, Json::object());
}

TEST(ChapterExecutionPlanTest, PackedResultHoldsThePlanOnItsOnePort) {
  const ChapterExecutionPlan plan(PlanningEnvelope("n1", 3, 3000), {PlanAtomSpec("b1", "开场")});
  const auto packed = AbstractPlanningNode::pack_plan_result(plan);
  // The count is taken before the lookup below, because [] on a map or a JSON object adds a
  // missing key.
  EXPECT_EQ(packed.outputs.size(), 1u);
  EXPECT_EQ(packed.outputs["chapter_plan_json"], to_json(plan));
  EXPECT_TRUE(packed.metrics.empty());
  EXPECT_EQ(packed.status, domain::NodeStatus::kSuccess);
  EXPECT_EQ(packed.error, std::nullopt);

  // The plan is packed with a warning status and an error text as well, so a result that carries
  // an error can still carry a plan.
  const auto warned =
      AbstractPlanningNode::pack_plan_result(plan, domain::NodeStatus::kWarning, 12, "规划失败",
                                             std::map<std::string, double>{{"atom_count", 1}});
  EXPECT_EQ(domain::to_text(warned.status), "warning");
  EXPECT_EQ(warned.duration_ms, 12);
  EXPECT_EQ(warned.error, "规划失败");
  EXPECT_EQ(warned.metrics.at("atom_count"), 1.0);
  EXPECT_EQ(domain::node_status_from_text("bypassed"), domain::NodeStatus::kBypassed);
  // An unknown status word throws instead of turning into some default status.
  EXPECT_THROW(domain::node_status_from_text("done"), std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
