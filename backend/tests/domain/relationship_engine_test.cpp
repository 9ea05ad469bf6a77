/*
 * Exercises the relationship engine over a graph of characters: history between two people, path
 * search, clusters, strength, trend and plot suggestions. The fixture gives each test a fresh
 * graph and engine, and the helpers fill it through add_relationship, whose order of calls becomes
 * the order of the history. Later queries read that history or the links it creates, in either
 * direction between the two people.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/bible/relationship.h"

namespace vellumor::domain::bible {
namespace {

CharacterId id(const std::string& text) { return CharacterId(text); }

// Sorts the names so that comparisons do not depend on the order in which the engine returns them.
// A test that cares about order, such as the one for paths, has to read the values itself.
std::vector<std::string> texts(std::vector<CharacterId> ids) {
  std::vector<std::string> result;
  for (const auto& item : ids) result.push_back(item.value());
  std::sort(result.begin(), result.end());
  return result;
}

class EngineTest : public ::testing::Test {
 protected:
  void relate(const std::string& first, const std::string& second,
              RelationType type = RelationType::kFriend) {
    engine.add_relationship(id(first), id(second), Relationship(type, 1, "关系"));
  }
  // Adds one entry per type, oldest first; the last type in the list becomes the current
  // relationship.
  void history(const std::string& first, const std::string& second,
               std::vector<RelationType> types) {
    for (RelationType type : types) relate(first, second, type);
  }
  // Must stay declared before the engine: members are initialised in declaration order, and the
  // engine is built from this graph.
  RelationshipGraph graph;
  RelationshipEngine engine{graph};
};

TEST(RelationshipTest, ConstructionChecks) {
  EXPECT_THROW(Relationship(RelationType::kFriend, 0, "x"), std::invalid_argument);
  try {
    // The strength of 1 is valid, so the blank description is the sole reason for refusal.
    Relationship(RelationType::kFriend, 1, "  ");
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "人物关系的说明不能为空，请写明两人是什么关系后再保存");
  }
  EXPECT_THROW(relation_type_from_text("bestie"), std::invalid_argument);
}

TEST_F(EngineTest, HistoryIsSymmetricAndTheLatestIsCurrent) {
  engine.add_relationship(id("A"), id("B"), Relationship(RelationType::kFriend, 1, "同窗"));
  engine.add_relationship(id("A"), id("B"), Relationship(RelationType::kLover, 9, "相恋"));
  EXPECT_EQ(engine.get_current_relationship(id("B"), id("A"))->relation_type(),
            RelationType::kLover);
  // Asked for as B and A although it was stored as A and B; the entries still come back oldest
  // first.
  auto past = engine.get_relationship_history(id("B"), id("A"));
  ASSERT_EQ(past.size(), 2u);
  EXPECT_EQ(past[0].relation_type(), RelationType::kFriend);
  EXPECT_FALSE(engine.get_current_relationship(id("A"), id("Z")));
}

TEST_F(EngineTest, PathsRespectTheDepth) {
  relate("A", "B");
  relate("B", "C");
  relate("C", "D");
  relate("D", "E");
  // A path from a person to themselves holds that one person, not an empty list.
  EXPECT_EQ(texts(*engine.find_path(id("A"), id("A"))), (std::vector<std::string>{"A"}));
  auto path = engine.find_path(id("A"), id("D"));
  ASSERT_TRUE(path);
  std::vector<std::string> ordered;
  for (const auto& step : *path) ordered.push_back(step.value());
  EXPECT_EQ(ordered, (std::vector<std::string>{"A", "B", "C", "D"}));
  // A to D takes three links and is found with the default depth; A to E takes four, so it needs
  // the depth raised to 4.
  EXPECT_FALSE(engine.find_path(id("A"), id("E")));
  EXPECT_TRUE(engine.find_path(id("A"), id("E"), 4));
}

TEST_F(EngineTest, CommonConnectionsAndClusters) {
  relate("A", "B");
  relate("A", "C");
  relate("B", "C");
  relate("C", "D");
  EXPECT_EQ(texts(engine.get_common_connections(id("A"), id("B"))),
            (std::vector<std::string>{"C"}));
  // The starting person is left out of the cluster. One link from A reaches B and C; the second
  // link adds D through C.
  EXPECT_EQ(texts(engine.get_relationship_cluster(id("A"), 1)),
            (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(texts(engine.get_relationship_cluster(id("A"), 2)),
            (std::vector<std::string>{"B", "C", "D"}));
}

TEST_F(EngineTest, StrengthCountsChangesAndCommonConnections) {
  // Strangers to the graph have strength 0.0 rather than causing an error.
  EXPECT_EQ(engine.calculate_relationship_strength(id("A"), id("B")), 0.0);
  history("A", "B", {RelationType::kStranger, RelationType::kFriend});
  relate("A", "C");
  relate("B", "C");
  relate("A", "D");
  relate("B", "D");
  // The pair has two history entries and two shared connections, C and D; together they give 8.0.
  EXPECT_DOUBLE_EQ(engine.calculate_relationship_strength(id("A"), id("B")), 8.0);
}

TEST_F(EngineTest, TrendCases) {
  using T = RelationType;
  struct Case {
    const char* name;
    std::vector<RelationType> history;
    RelationshipTrend expected;
  };
  // The trend rests on the share of rises among the changes between neighbouring entries. "rising"
  // has 2 of 2, "up and down" 1 of 2. "mostly falling" has one rise, friend to lover, among 4
  // changes: 0.25, below the 0.3 that still counts as volatile. "flat" has no rise either but is
  // stable, so a history without movement must not be taken for a falling one.
  const Case kCases[] = {
      {"rising", {T::kStranger, T::kFriend, T::kLover}, RelationshipTrend::kImproving},
      {"up and down", {T::kFriend, T::kEnemy, T::kFriend}, RelationshipTrend::kVolatile},
      {"flat", {T::kFriend, T::kFriend}, RelationshipTrend::kStable},
      {"one entry", {T::kFriend}, RelationshipTrend::kStable},
      {"mostly falling",
       {T::kFamily, T::kLover, T::kCloseFriend, T::kFriend, T::kLover},
       RelationshipTrend::kDeteriorating},
      // 3 rises among 10 changes: a ratio of exactly 0.3.
      {"ratio 0.3",
       {T::kStranger, T::kFriend, T::kFriend, T::kLover, T::kLover, T::kFamily, T::kLover,
        T::kFriend, T::kAcquaintance, T::kEnemy, T::kStranger},
       RelationshipTrend::kVolatile},
  };
  int pair = 0;
  for (const Case& item : kCases) {
    SCOPED_TRACE(item.name);
    // A new first person for each case, P0, P1 and so on, keeps the histories apart, since the
    // cases share one graph and the same Q.
    const std::string first = "P" + std::to_string(pair++);
    history(first, "Q", item.history);
    EXPECT_EQ(engine.analyze_relationship_trend(id(first), id("Q")), item.expected);
  }
}

TEST_F(EngineTest, Suggestions) {
  EXPECT_EQ(engine.suggest_relationship_development(id("A"), id("B")),
            (std::vector<std::string>{
                "Introduce the characters through a chance encounter or mutual friend",
                "Create a situation where they must work together"}));
  // The friendship selects the first three suggestions; the four people linked to both A and B add
  // the last one, which carries their count in its text.
  relate("A", "B");
  for (const char* other : {"C", "D", "E", "F"}) {
    relate("A", other);
    relate("B", other);
  }
  EXPECT_EQ(engine.suggest_relationship_development(id("A"), id("B")),
            (std::vector<std::string>{"Deepen their bond through shared vulnerability",
                                      "Test their friendship with a conflict or challenge",
                                      "Explore romantic potential or strengthen platonic bond",
                                      "Leverage their 4 mutual connections for plot development"}));
}

}  // namespace
}  // namespace vellumor::domain::bible
