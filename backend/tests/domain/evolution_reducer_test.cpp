/*
 * Checks how a list of story actions is folded into a new evolution state, and how the underlying
 * records are read from JSON. The reducer takes an opening state and returns the resulting state
 * with a list of errors. Actions apply in order, so later ones see the effect of earlier ones, and
 * a refused action is reported without stopping the rest. Ids of applied actions are kept in the
 * state, which is what makes a repeated action harmless.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/evolution/evolution_reducer.h"

namespace vellumor::domain::evolution {
namespace {

EvolutionAction action(std::string id, std::string type, Document payload) {
  return EvolutionAction{std::move(id), std::move(type), std::move(payload)};
}

TEST(EvolutionReducerTest, BadActionsLeaveNoTraceAndLaterOnesStillApply) {
  EvolutionState opening = EvolutionState::empty();
  // Marks this id as applied before the run, so the action carrying it is skipped silently: it
  // yields no error, and its event does not appear among the completed ones.
  opening.applied_action_ids.push_back("old");
  const std::vector<EvolutionAction> actions = {
      action("old", "COMPLETE_EVENT", {{"event_id", "never"}}),
      action("", "COMPLETE_EVENT", {{"event_id", "x"}}),
      action("a1", "SET_CHARACTER_STATUS", {{"character_id", "c1"}, {"status", "dead"}}),
      action("a2", "MOVE_CHARACTER", {{"character_id", "c1"}, {"to_location", "城门"}}),
      action("a3", "SET_CHARACTER_STATUS", {{"character_id", "c2"}, {"status", "asleep"}}),
      action("a4", "UPDATE_DEBT_PROGRESS", {{"debt_id", "d1"}, {"status", "resolved"}}),
      action("a5", "UPDATE_DEBT_PROGRESS",
             {{"debt_id", "d2"}, {"status", "open"}, {"progress_delta", "线索一"}}),
      action("a6", "REVEAL_FACT", {{"fact_id", "f1"}, {"target", nullptr}}),
      action("a7", "TELEPORT", Document::object()),
      action("a8", "MOVE_CHARACTER", {{"character_id", " "}, {"to_location", "x"}}),
      action("a9", "COMPLETE_EVENT", {{"event_id", "e1"}}),
      action("a9", "COMPLETE_EVENT", {{"event_id", "e2"}}),
  };
  const auto [state, errors] = EvolutionReducer::reduce(opening, actions);
  std::vector<std::string> messages;
  // An action without an id is reported with an empty prefix, which is why the first expected
  // message starts with a colon.
  for (const auto& error : errors) messages.push_back(error.action_id + ":" + error.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          ":action_id is required",
                          "a2:cannot move dead character c1",
                          "a3:unknown character status: asleep",
                          "a4:LLM cannot directly close narrative debts",
                          "a6:unknown fact reveal target: None",
                          "a7:unknown action type: TELEPORT",
                          "a8:character_id is required",
                      }));
  // The status change to dead came first, so the move after it is refused and the location keeps
  // its empty default.
  EXPECT_EQ(state.characters["c1"]["location"], "");
  // Validation has to come before the record is created, or the refused status would leave an
  // empty c2 behind. The same holds for debt d1.
  EXPECT_FALSE(state.characters.contains("c2"));
  EXPECT_FALSE(state.debts.contains("d1"));
  EXPECT_EQ(state.debts["d2"]["progress"], Document::array({"线索一"}));
  EXPECT_EQ(state.debts["d2"]["status"], "open");
  // The two last actions share the id a9. Only the first takes effect, so e2 is absent and no
  // error is raised for it.
  EXPECT_EQ(state.completed_events, Document::array({"e1"}));
  // Refused actions are not recorded as applied, so their ids remain free for a corrected attempt.
  EXPECT_EQ(state.applied_action_ids, Document::array({"old", "a1", "a5", "a9"}));
  EXPECT_TRUE(opening.characters.empty());  // the opening state is untouched
}

// A chapter that names a character records it by id with its name; a dead
// one named again (a memory) stays dead where it was.
TEST(EvolutionReducerTest, ANamedCharacterIsRecordedWithoutChangingItsState) {
  EvolutionState opening = EvolutionState::empty();
  const auto [state, errors] = EvolutionReducer::reduce(
      opening, {action("s1", "SET_CHARACTER_STATUS", {{"character_id", "c1"}, {"status", "dead"}}),
                action("n1", "NOTE_CHARACTER", {{"character_id", "c1"}, {"name", "沈秋"}}),
                action("n2", "NOTE_CHARACTER", {{"character_id", "c2"}, {"name", "林舟"}}),
                action("n3", "NOTE_CHARACTER", {{"name", "无名"}})});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "character_id is required");
  // Noting a name adds it to the existing record and must not reset the status to the default. The
  // unseen c2 gets a new record, which starts out alive.
  EXPECT_EQ(state.characters["c1"]["status"], "dead");
  EXPECT_EQ(state.characters["c1"]["name"], "沈秋");
  EXPECT_EQ(state.characters["c2"]["status"], "alive");
  EXPECT_EQ(state.characters["c2"]["name"], "林舟");
}

TEST(EvolutionReducerTest, ItemsFactsAndScene) {
  EvolutionState opening = EvolutionState::empty();
  opening.scene["time_anchor"] = "黄昏";
  opening.scene["unresolved_actions"] = Document::array({"追兵"});
  const auto [state, errors] = EvolutionReducer::reduce(
      opening,
      {action("t1", "TRANSFER_ITEM", {{"item_id", "sword"}, {"to_id", "c1"}}),
       action("t2", "TRANSFER_ITEM", {{"item_id", "sword"}, {"to_id", "c2"}, {"from_id", "c1"}}),
       action("t3", "TRANSFER_ITEM", {{"item_id", "ring"}}),
       action("r1", "REVEAL_FACT", {{"fact_id", "f1"}, {"target", "character"}}),
       action("r2", "REVEAL_FACT",
              {{"fact_id", "f2"}, {"target", "character"}, {"character_ids", {"c1"}}}),
       action("s1", "SET_SCENE_STATE", {{"time_anchor", nullptr}, {"unresolved_actions", nullptr}}),
       action("s2", "SET_EMOTIONAL_RESIDUE", {{"description", "不安"}})});
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(state.items["sword"]["owner_id"], "c2");
  EXPECT_EQ(state.characters["c1"]["inventory"], Document::array());
  EXPECT_EQ(state.characters["c2"]["inventory"], Document::array({"sword"}));
  EXPECT_TRUE(state.items["ring"]["owner_id"].is_null());
  // Revealing f1 to a character without saying which one is no error, but nobody learns it. Only
  // f2, which lists c1, is stored as known.
  EXPECT_EQ(state.facts["character_known"]["c1"], Document::array({"f2"}));
  // Null has two meanings in the same action: the time anchor keeps its earlier value, while the
  // list of unresolved actions is emptied.
  EXPECT_EQ(state.scene["time_anchor"], "黄昏");
  EXPECT_EQ(state.scene["unresolved_actions"], Document::array());
  EXPECT_EQ(state.scene["emotional_residue"], "不安");
  EXPECT_EQ(state.applied_action_ids.size(), 7u);
}

TEST(EvolutionModelTest, ContractsAndPatchOperations) {
  // A missing confidence counts as full, 1.0, while an explicit null counts as 0.0, so the reader
  // has to tell the two apart.
  EXPECT_EQ(EvolutionAction::from_dict({{"action_id", "a"}}).confidence, 1.0);
  EXPECT_EQ(EvolutionAction::from_dict({{"action_id", "a"}, {"confidence", nullptr}}).confidence,
            0.0);
  // Reading falls back to alive for an unknown status, whereas the reducer reports one as an
  // error.
  EXPECT_EQ(CharacterStateContract::from_dict({{"status", "flying"}}).status, "alive");
  // A remove operation does not write its value back, even if the input had one.
  EXPECT_FALSE(JSONPatchOperation::from_dict({{"op", "remove"}, {"path", "/a"}, {"value", 1}})
                   .to_dict()
                   .contains("value"));
  try {
    JSONPatchOperation::from_dict({{"op", "move"}, {"path", "/a"}});
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "unsupported patch op: move");
  }
  try {
    // The operation is valid here, so the refusal comes from the path, which lacks its leading
    // slash.
    JSONPatchOperation::from_dict({{"op", "add"}, {"path", "a"}});
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "invalid patch path: a");
  }
  // Scene and facts are laid over the defaults key by key.
  const auto state = EvolutionState::from_dict({{"scene", {{"location", "山门"}}}});
  EXPECT_EQ(state.scene["location"], "山门");
  EXPECT_EQ(state.scene["narrative_modifiers"], Document::array());
  EXPECT_EQ(state.facts["hidden"], Document::array());
}

}  // namespace
}  // namespace vellumor::domain::evolution
