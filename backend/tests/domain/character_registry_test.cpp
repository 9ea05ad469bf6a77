/*
 * Checks how characters are ranked and chosen for a limited token budget. Importance levels fix an
 * order and a cost, activity metrics count appearances, and the registry combines both with the
 * outline text and a relationship graph to pick who enters the context. The fixture registers one
 * character on each of four levels, and tests add more where ties or graph steps matter. The
 * scheduler is run separately, against a JSON case table read from the source tree.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/bible/character_registry.h"

namespace vellumor::domain::bible {
namespace {

Character named(const std::string& id, const std::string& name) {
  return Character(CharacterId(id), name, "");
}

std::vector<std::string> names(const std::vector<Character>& characters) {
  std::vector<std::string> result;
  for (const auto& character : characters) result.push_back(character.name);
  return result;
}

TEST(CharacterImportanceTest, OrderingAndBudgets) {
  // Greater means more important, whatever order the enumerators are declared in. Equal levels
  // must not compare as less, which sorting with this operator relies on.
  EXPECT_TRUE(CharacterImportance::kProtagonist > CharacterImportance::kMajorSupporting);
  EXPECT_TRUE(CharacterImportance::kBackground < CharacterImportance::kMinor);
  EXPECT_FALSE(CharacterImportance::kMinor < CharacterImportance::kMinor);
  std::vector<int> budgets;
  for (auto level : {CharacterImportance::kProtagonist, CharacterImportance::kMajorSupporting,
                     CharacterImportance::kImportantSupporting, CharacterImportance::kMinor,
                     CharacterImportance::kBackground}) {
    budgets.push_back(token_allocation(level));
    EXPECT_EQ(character_importance_from_text(to_text(level)), level);
  }
  EXPECT_EQ(budgets, (std::vector<int>{1000, 800, 150, 50, 20}));
}

TEST(ActivityMetricsTest, UpdatesCountAndFollowTheLatestChapter) {
  ActivityMetrics metrics;
  EXPECT_EQ(metrics.appearance_count, 0);
  // Fresh metrics already count as active since chapter 0, so a caller asking from 0 also gets
  // characters that have not appeared.
  EXPECT_TRUE(metrics.is_active_since(0));
  metrics.update_activity(7, 3);
  // Repeating a chapter is not deduplicated: two calls with 3 lines each give 2 appearances and 6
  // lines of dialogue.
  metrics.update_activity(7, 3);
  EXPECT_EQ(metrics.appearance_count, 2);
  EXPECT_EQ(metrics.total_dialogue_count, 6);
  EXPECT_TRUE(metrics.is_active_since(7));
  EXPECT_FALSE(metrics.is_active_since(8));
  // The last appearance follows the latest call, not the highest chapter number, so it goes back
  // from 7 to 5.
  metrics.update_activity(5);
  EXPECT_EQ(metrics.last_appearance_chapter, 5);
}

// A registry with a protagonist, a major supporting character, a minor one
// and a background one; the outline decides who is mentioned.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.register_character(named("p", "林羽"), CharacterImportance::kProtagonist);
    registry.register_character(named("m", "苏晴"), CharacterImportance::kMajorSupporting);
    registry.register_character(named("n", "艾达"), CharacterImportance::kMinor);
    registry.register_character(named("b", "老周"), CharacterImportance::kBackground);
  }
  // Without a graph argument the selection can still use the one stored in the registry, which the
  // relationship test relies on. Returning names keeps the expected lists readable and makes the
  // order part of each comparison.
  std::vector<std::string> pick(const std::string& outline, int limit,
                                const RelationshipGraph* graph = nullptr) {
    return names(registry.get_characters_for_context(outline, limit, graph));
  }
  CharacterRegistry registry{"r1", "n1"};
};

TEST_F(RegistryTest, BudgetWalkStopsAtTheFirstCharacterThatDoesNotFit) {
  struct Case {
    const char* outline;
    int limit;
    std::vector<std::string> expected;
  };
  // The costs are 1000, 800 and 50, so all three named characters need 1850 tokens. At 1849 the
  // last one is left out, and at 19 not even the first fits.
  const Case kCases[] = {
      {"艾达出场", 1850, {"林羽", "苏晴", "艾达"}},
      {"艾达出场", 1849, {"林羽", "苏晴"}},
      {"艾达出场", 1500, {"林羽"}},  // 1000 + 50 would fit, but the walk stopped at 苏晴
      {"艾达出场", 19, {}},
      {"无人", 100000, {"林羽", "苏晴"}},  // unmentioned minor and background never enter
  };
  for (const Case& item : kCases) {
    SCOPED_TRACE(std::to_string(item.limit) + " " + item.outline);
    EXPECT_EQ(pick(item.outline, item.limit), item.expected);
  }
}

TEST_F(RegistryTest, RelationshipExpansionIsOneStepDeep) {
  registry.register_character(named("x", "小七"), CharacterImportance::kMinor);
  RelationshipGraph graph;
  // The protagonist leads to 老周, who is therefore included although the empty outline does not
  // mention him. 小七 is two steps away and stays out, even with a budget large enough for
  // everybody.
  graph.add_relationship(CharacterId("p"), CharacterId("b"),
                         Relationship(RelationType::kFriend, 1, "旧识"));
  graph.add_relationship(CharacterId("b"), CharacterId("x"),
                         Relationship(RelationType::kFamily, 1, "父子"));
  EXPECT_EQ(pick("", 100000, &graph), (std::vector<std::string>{"林羽", "苏晴", "老周"}));
  // The stored graph must give the same selection as one passed with the call.
  registry.set_relationship_graph(graph);
  EXPECT_EQ(pick("", 100000), (std::vector<std::string>{"林羽", "苏晴", "老周"}));
}

TEST_F(RegistryTest, EqualLevelAndCountAreOrderedByName) {
  // Both supporting characters start with no appearances, so the name decides and Adam comes
  // first. One recorded appearance then puts 苏晴 ahead, which shows that the count is compared
  // before the name.
  registry.register_character(named("m2", "Adam"), CharacterImportance::kMajorSupporting);
  EXPECT_EQ(pick("", 100000), (std::vector<std::string>{"林羽", "Adam", "苏晴"}));
  registry.update_activity(CharacterId("m"), 3);
  EXPECT_EQ(pick("", 100000), (std::vector<std::string>{"林羽", "苏晴", "Adam"}));
}

TEST_F(RegistryTest, UpdateImportanceMovesAndRefusesUnknownIds) {
  // The character leaves its old level as it joins the new one; otherwise it would be listed under
  // both.
  registry.update_importance(CharacterId("n"), CharacterImportance::kProtagonist);
  EXPECT_EQ(names(registry.get_characters_by_importance(CharacterImportance::kProtagonist)),
            (std::vector<std::string>{"林羽", "艾达"}));
  EXPECT_TRUE(registry.get_characters_by_importance(CharacterImportance::kMinor).empty());
  try {
    registry.update_importance(CharacterId("zz"), CharacterImportance::kMinor);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Character zz not found");
  }
  registry.update_activity(CharacterId("b"), 4);
  // An unknown id is ignored when activity is recorded, unlike in update_importance, which throws.
  // Only 老周 is then active from chapter 4 on.
  registry.update_activity(CharacterId("zz"), 4);
  EXPECT_EQ(names(registry.get_active_characters(4)), (std::vector<std::string>{"老周"}));
}

// The cases the character scheduler simulator runs too, so the demo and the
// backend order characters alike.
TEST(AppearanceSchedulerTest, FollowsTheSharedCaseTable) {
  std::ifstream file(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "frontend" / "src" / "lib" /
                     "appearanceSchedulingCases.json");
  ASSERT_TRUE(file) << "shared case table missing";
  const auto table = nlohmann::json::parse(file);
  // An empty table would skip the loop below and let the test pass without checking a single case.
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& item : table["cases"]) {
    SCOPED_TRACE(item["name"].get<std::string>());
    std::vector<AppearanceCandidate> entries;
    for (const auto& row : item["characters"]) {
      // The fields are set directly because a case may pair any count with any last chapter, which
      // calls to update_activity could not always produce.
      ActivityMetrics activity;
      activity.appearance_count = row["appearance_count"].get<int>();
      activity.last_appearance_chapter = row["last_appearance_chapter"].get<int>();
      entries.push_back({named(row["id"].get<std::string>(), row["name"].get<std::string>()),
                         character_importance_from_text(row["importance"].get<std::string>()),
                         activity});
    }
    std::vector<std::string> ids;
    for (const auto& character : AppearanceScheduler::schedule_appearances(
             item["outline"].get<std::string>(), entries, item["max"].get<int>())) {
      ids.push_back(character.character_id().value());
    }
    // The lists are compared in order, so a right selection in the wrong sequence fails too.
    EXPECT_EQ(ids, item["expected"].get<std::vector<std::string>>());
  }
  EXPECT_TRUE(AppearanceScheduler::schedule_appearances("x", {}, 3).empty());
}

}  // namespace
}  // namespace vellumor::domain::bible
