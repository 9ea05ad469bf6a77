// The plot state machine: strict phase steps, budgets, thread actions and the
// payoff plan.

#include "engine/runtime/plot_state_machine.h"

#include <gtest/gtest.h>

namespace vellumor::engine {
namespace {

using Json = nlohmann::ordered_json;

TEST(PlotStateMachineTest, StepsForwardOneAtATime) {
  PlotStateMachine machine;
  EXPECT_TRUE(machine.is_new_foreshadow_allowed());
  EXPECT_TRUE(machine.can_transition(StoryPhase::kDevelopment));
  // Two of these skip a phase and the last is the current phase; a step must go to the very next
  // one.
  for (auto refused : {StoryPhase::kConvergence, StoryPhase::kFinale, StoryPhase::kOpening}) {
    EXPECT_FALSE(machine.transition(refused));
  }
  // The state is read after three refusals, so the empty history also shows that a refused step
  // leaves no trace.
  EXPECT_EQ(
      machine.to_dict(),
      (Json{{"current_phase", "opening"},
            {"is_new_foreshadow_allowed", true},
            {"chapter_budget", {{"tension_base", 40}, {"tension_peak", 60}, {"daily_ratio", 0.3}}},
            {"phase_history", Json::array()}}));
  EXPECT_TRUE(machine.transition(StoryPhase::kDevelopment, "过四分之一"));
  // During development a planted thread calls for no action, which is reported as an empty string.
  EXPECT_EQ(machine.get_foreshadow_action(ForeshadowStatus::kPlanted), "");
  // Outside convergence the planner answers with a status and does not throw.
  EXPECT_EQ(machine.generate_convergence_plan({})["status"], "not_in_convergence");
  EXPECT_TRUE(machine.transition(StoryPhase::kConvergence));
  EXPECT_EQ(machine.get_chapter_budget(),
            (Json{{"tension_base", 75}, {"tension_peak", 95}, {"daily_ratio", 0.1}}));
  EXPECT_TRUE(machine.transition(StoryPhase::kFinale));
  // The finale is the last phase, so nothing follows it, not even itself.
  EXPECT_FALSE(machine.transition(StoryPhase::kFinale));
  // Seven transitions were tried and four refused; the three that succeeded are recorded.
  EXPECT_EQ(machine.to_dict()["phase_history"].size(), 3u);
  EXPECT_EQ(machine.to_dict()["phase_history"][0],
            (Json{{"from", "opening"}, {"to", "development"}, {"reason", "过四分之一"}}));
  for (auto status :
       {ForeshadowStatus::kPlanted, ForeshadowStatus::kReferenced, ForeshadowStatus::kAwakening}) {
    EXPECT_EQ(machine.get_foreshadow_action(status), "resolve");
  }
  // Compares the opening alone, leaving the rest of the instruction free to change. The length is
  // taken from the literal in bytes, so no ideograph is cut in half.
  EXPECT_EQ(machine.get_phase_instruction().substr(0, std::string("【终局期写作指令").size()),
            "【终局期写作指令");
}

TEST(PlotStateMachineTest, PayoffPlanOrdersByWeightAndRefusesUnknownStatus) {
  PlotStateMachine machine;
  // Convergence cannot be reached directly from the opening, so development has to come first.
  machine.transition(StoryPhase::kDevelopment);
  machine.transition(StoryPhase::kConvergence);
  // Weights fall in the order a and d (0.9), e (0.8), c (0.5), f (0.3), b (0.2). The tie keeps
  // input order, so a is 1 and d is 2. d is already resolved: it gets a null action but still
  // takes a priority number. e has no status and is treated like a planted thread.
  const std::vector<Json> threads = {
      {{"id", "a"}, {"description", "玉佩"}, {"status", "planted"}, {"emotional_weight", 0.9}},
      {{"id", "b"}, {"status", "awakening"}, {"emotional_weight", 0.2}},
      {{"id", "c"}, {"status", "referenced"}, {"emotional_weight", 0.5}},
      {{"id", "d"}, {"status", "resolved"}, {"emotional_weight", 0.9}},
      {{"id", "e"}, {"emotional_weight", 0.8}},
      {{"id", "f"}, {"status", "planted"}, {"emotional_weight", 0.3}},
  };
  const Json plan = machine.generate_convergence_plan(threads);
  std::vector<std::string> order;
  for (const auto& entry : plan["plan"]) {
    // A null action is shown as "-", because get<std::string>() throws on null.
    order.push_back(entry["foreshadow_id"].get<std::string>() + ":" +
                    (entry["action"].is_null() ? "-" : entry["action"].get<std::string>()) + ":" +
                    std::to_string(entry["priority"].get<int>()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a:awaken:1", "d:-:2", "e:awaken:3", "c:awaken:4",
                                             "f:awaken:5", "b:resolve:6"}));
  EXPECT_EQ(plan["total_foreshadows"], 6);
  EXPECT_EQ(plan["must_resolve"].size(), 2u);
  ASSERT_EQ(plan["can_abandon"].size(), 1u);
  // b at 0.2 may be dropped, while f at 0.3 may not.
  EXPECT_EQ(plan["can_abandon"][0]["foreshadow_id"], "b");
  EXPECT_EQ(plan["plan"][1]["description"], "");

  // A missing status is accepted, as e shows, but one unknown word makes the whole plan throw.
  std::vector<Json> bad = threads;
  bad.push_back({{"id", "g"}, {"status", "forgotten"}});
  EXPECT_THROW(machine.generate_convergence_plan(bad), std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::engine
