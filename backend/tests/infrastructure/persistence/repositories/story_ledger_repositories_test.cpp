/*
 * Tests the stores for character states, causal edges and narrative debts, which share a pattern:
 * save replaces by key, queries filter by novel, and delete tells whether a row was there. Most
 * tests run under a write bypass held by the fixture. The last one uses a separate fixture without
 * it, because row counts must also be right when writes are queued. Many expectations compare id
 * lists, so they fix the order of results too.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_causal_edge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

// Works for any item with an id member and keeps the order, so comparing the result also checks
// sorting.
template <class Item>
std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

class StoryLedgerTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  void exec(const std::string& sql, const json& params = json::array()) {
    db_->get_connection().execute(sql, params);
    db_->get_connection().commit();
  }
  // Held for the life of the fixture. QueuedStoryLedgerTest has no such member, since the queued
  // route is what it tests.
  SqliteWritesBypass bypass_;
};

TEST_F(StoryLedgerTest, CharacterStatesReplaceByPairAndFilterScars) {
  SqliteCharacterStateRepository repository(*db_);
  CharacterState first{.character_id = "c1", .novel_id = "n1", .last_updated_chapter = 3};
  first.add_scar(Scar("s", "被出卖", 2, "不信人", {"信任"}, 8));
  repository.save(first);
  CharacterState second = first;
  // The copy replaces the active scar with a deactivated one, so after the second save c1 has a
  // scar but no active one.
  second.scars = {first.scars[0].deactivate()};
  second.base_traits = {"冷静"};
  second.add_emotional_arc_node(EmotionalArcNode(4, "释然", "重逢", 6, true));
  repository.save(second);
  CharacterState other{.character_id = "c2", .novel_id = "n1", .last_updated_chapter = 9};
  other.add_scar(Scar("t", "断臂", 9, "", {}, 5));
  repository.save(other);

  // Character and novel together form the key, so the second save replaces the row instead of
  // adding one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM character_states WHERE character_id = 'c1'"), 1);
  const auto read = repository.get("c1", "n1").value();
  EXPECT_EQ(read.scars, second.scars);
  EXPECT_EQ(read.emotional_arc, second.emotional_arc);
  EXPECT_EQ(read.base_traits, second.base_traits);
  const auto all = repository.get_by_novel("n1");
  ASSERT_EQ(all.size(), 2u);
  // c2, last updated in chapter 9, comes before c1, last updated in 3.
  EXPECT_EQ(all[0].character_id, "c2");
  const auto scarred = repository.get_characters_with_active_scars("n1");
  ASSERT_EQ(scarred.size(), 1u);
  EXPECT_EQ(scarred[0].character_id, "c2");
  EXPECT_TRUE(repository.delete_("c1", "n1"));
  EXPECT_FALSE(repository.delete_("c1", "n1"));

  // A scar that cannot be read makes the whole listing throw; the row is not silently left out.
  exec("UPDATE character_states SET scars = '[{\"intensity\": 0}]' WHERE character_id = 'c2'");
  EXPECT_THROW(repository.get_by_novel("n1"), std::invalid_argument);
}

TEST_F(StoryLedgerTest, CausalEdgesKeepCreationTimeAndMatchWholeIds) {
  SqliteCausalEdgeRepository repository(*db_);
  CausalEdge edge("e1", "n1", "宗门被灭", 3, CausalType::kCauses, "林远立誓", {}, 0.9, 0.8, "",
                  {"c1"});
  repository.save(edge);
  // Both stamps are moved far back, so a change shows even if the two saves fall within the same
  // second.
  exec(
      "UPDATE causal_edges SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 "
      "00:00:00'");
  edge.strength = 0.5;
  repository.save(edge);
  const auto row =
      db_->fetch_one("SELECT created_at, updated_at, strength FROM causal_edges").value();
  // Saving an existing edge keeps its creation time and renews only updated_at.
  EXPECT_EQ(row["created_at"], "2020-01-01 00:00:00");
  EXPECT_NE(row["updated_at"], "2020-01-01 00:00:00");
  EXPECT_EQ(row["strength"], 0.5);

  // The batch is built around near misses: c10 contains c1, and "axb 1000" would match "a_b 100%"
  // if _ and % acted as wildcards.
  repository.save_batch(
      {CausalEdge("e2", "n1", "夜袭", 5, CausalType::kTriggers, "", {}, 0.8, 0.7, "", {"c10"}),
       CausalEdge("e3", "n1", "a_b 100% 真相", 1, CausalType::kCauses, "", {}, 0.75, 0.7, "", {}),
       CausalEdge("e4", "n1", "axb 1000 真相", 2, CausalType::kCauses, "", {}, 0.2, 0.7, "", {})});
  EXPECT_EQ(ids(repository.get_by_character("n1", "c1")), std::vector<std::string>{"e1"});
  // LIKE wildcards in a name match only themselves.
  EXPECT_EQ(ids(repository.get_chains_involving("n1", "a_b 100%")), std::vector<std::string>{"e3"});
  EXPECT_EQ(ids(repository.get_chains_involving("n1", "宗门")), std::vector<std::string>{"e1"});
  // Edges come in chapter order, 1, 2, 3, 5, whatever the order of saving.
  EXPECT_EQ(ids(repository.get_by_novel("n1")), (std::vector<std::string>{"e3", "e4", "e1", "e2"}));
  // e1 was lowered to 0.5 above and e4 has 0.2, so neither qualifies; e2 with 0.8 stands before e3
  // with 0.75.
  EXPECT_EQ(ids(repository.get_high_strength_unresolved("n1")),
            (std::vector<std::string>{"e2", "e3"}));
  repository.resolve("e2", 9);
  EXPECT_EQ(ids(repository.get_unresolved("n1")), (std::vector<std::string>{"e3", "e4", "e1"}));
  EXPECT_TRUE(repository.delete_("e4"));
  EXPECT_FALSE(repository.delete_("e4"));
}

TEST_F(StoryLedgerTest, DebtsDueOverdueAndAbandoned) {
  SqliteNarrativeDebtRepository repository(*db_);
  // Every debt names 林远, so the entity queries below differ only by debt status and by how the
  // name is matched.
  const auto debt = [](const char* id, int planted, std::optional<int> due, int importance = 2) {
    return NarrativeDebt(id, "n1", DebtType::kForeshadowing, "债", planted, due, importance, false,
                         std::nullopt, {"林远"});
  };
  repository.save_batch({debt("due10", 5, 10, 4), debt("due2", 1, 2, 3), debt("due11", 5, 11),
                         debt("open", 1, {}), debt("paid", 1, 3).resolve(4),
                         debt("gone", 1, 3).abandon()});
  // From chapter 7 a window of 3 reaches 10, which includes due10 and leaves out due11. due2 is
  // long past but still unpaid, so it is listed too, after due10, whose importance is higher (4
  // against 3). The debts without a due chapter, paid or abandoned stay out.
  const auto soon = ids(repository.get_due_soon("n1", 7, 3));
  EXPECT_EQ(soon, (std::vector<std::string>{"due10", "due2"}));
  // One chapter earlier the window ends at 9 and due10 drops out.
  EXPECT_TRUE(ids(repository.get_due_soon("n1", 6, 3)) == std::vector<std::string>{"due2"});

  EXPECT_EQ(repository.mark_overdue_batch("n1", 10), 1);  // due2 only; due10 is not yet past
  EXPECT_EQ(repository.mark_overdue_batch("n1", 11), 1);  // due10
  EXPECT_EQ(repository.mark_overdue_batch("n1", 12),
            1);  // due11; the flagged ones are not counted again
  // paid and gone were both due in chapter 3 but never get flagged, since one is resolved and the
  // other abandoned.
  EXPECT_EQ(repository.get_overdue("n1").size(), 3u);
  repository.resolve("due10", 12);
  // Resolving a debt also takes it off the overdue list.
  EXPECT_EQ(ids(repository.get_overdue("n1")), (std::vector<std::string>{"due2", "due11"}));

  const auto unresolved = ids(repository.get_unresolved("n1"));
  // due2, due11 and open remain; an abandoned debt counts as closed here, though get_by_novel
  // still returns it.
  EXPECT_EQ(unresolved.size(), 3u);
  EXPECT_EQ(std::count(unresolved.begin(), unresolved.end(), "gone"), 0);
  EXPECT_TRUE(repository.get_by_novel("n1").size() == 6u);
  const auto gone = repository.get_by_novel("n1");
  EXPECT_TRUE(std::any_of(gone.begin(), gone.end(),
                          [](const auto& d) { return d.id == "gone" && d.is_abandoned(); }));
  // All six debts carry the name, but only the three still unresolved are returned.
  EXPECT_EQ(repository.get_by_entity("n1", "林远").size(), 3u);
  // The entity must match as a whole name; a part of it finds nothing.
  EXPECT_TRUE(repository.get_by_entity("n1", "林").empty());
  EXPECT_EQ(repository.get_by_type("n1", DebtType::kStoryline).size(), 0u);
  EXPECT_TRUE(repository.delete_("open"));
}

// Off the writer thread the stores' writes go to the background writer; a
// count read from the queued cursor said one row changed whatever happened,
// so a missing id was "deleted" and every sync flagged a debt overdue.
class QueuedStoryLedgerTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    add_novel("n1");
  }
};

TEST_F(QueuedStoryLedgerTest, QueuedWritesAnswerTheRowsTheyChanged) {
  SqliteNarrativeDebtRepository debts(*db_);
  debts.save_batch({NarrativeDebt("due2", "n1", DebtType::kForeshadowing, "债", 1, 2, 3, false,
                                  std::nullopt, {}),
                    NarrativeDebt("due3", "n1", DebtType::kForeshadowing, "债", 1, 3, 3, false,
                                  std::nullopt, {})});
  // The batch has to be written before the counts below can mean anything.
  ASSERT_TRUE(idle());
  // A debt due in chapter 2 is not yet overdue in chapter 2, so the true count is 0, which an
  // assumed count of one would miss.
  EXPECT_EQ(debts.mark_overdue_batch("n1", 2), 0);
  // Two rows change in one statement, and the call must answer 2 although the write ran elsewhere.
  EXPECT_EQ(debts.mark_overdue_batch("n1", 4), 2);
  EXPECT_EQ(debts.mark_overdue_batch("n1", 5), 0);
  EXPECT_TRUE(debts.delete_("due2"));
  // The row went with the first delete, so the second has to answer false.
  EXPECT_FALSE(debts.delete_("due2"));
  // The other two stores must give the same honest answer for ids that were never stored.
  EXPECT_FALSE(SqliteCausalEdgeRepository(*db_).delete_("no-such-edge"));
  EXPECT_FALSE(SqliteCharacterStateRepository(*db_).delete_("nobody", "n1"));
}

}  // namespace
