/*
 * Checks the graph of characters and relationships, along with the separate unified character. The
 * fixture builds three characters joined by two edges, a to b and b to c, and each graph test
 * changes or searches that state. The graph keeps one rule throughout: both ends of a relationship
 * are characters it holds. The remaining tests need no graph and cover entity checks, story events
 * and the voice text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/cast/cast_graph.h"
#include "domain/cast/unified_character.h"

namespace vellumor::domain::cast {
namespace {

Character person(const std::string& id, const std::string& name,
                 std::vector<std::string> aliases = {}) {
  return Character(CharacterId(id), name, std::move(aliases));
}

Relationship edge(const std::string& id, const std::string& source, const std::string& target,
                  const std::string& label = "") {
  return Relationship(RelationshipId(id), CharacterId(source), CharacterId(target), label);
}

class CastGraphTest : public ::testing::Test {
 protected:
  // Characters go in before the edges, because add_relationship refuses an end that is not yet in
  // the graph.
  void SetUp() override {
    graph.add_character(person("a", "林羽", {"Lin"}));
    graph.add_character(person("b", "苏晴"));
    graph.add_character(person("c", "艾达"));
    graph.add_relationship(edge("r1", "a", "b", "师徒"));
    graph.add_relationship(edge("r2", "b", "c"));
  }
  // GoogleTest builds a new fixture object for each test, so changes made in one do not reach
  // another.
  CastGraph graph{"cast_n1", NovelId("n1")};
};

TEST_F(CastGraphTest, AddingAKnownCharacterReplacesItInPlace) {
  graph.add_character(person("a", "林羽生"));
  ASSERT_EQ(graph.characters.size(), 3u);
  // Same id, so the entry is overwritten where it stands: the count stays 3 and the position stays
  // 0.
  EXPECT_EQ(graph.characters[0].name, "林羽生");
}

TEST_F(CastGraphTest, RemovingACharacterRemovesItsRelationships) {
  graph.remove_character(CharacterId("a"));
  // Only r1 touches a, so r2 remains; an edge left behind would point at a character that is gone.
  ASSERT_EQ(graph.relationships.size(), 1u);
  EXPECT_EQ(graph.relationships[0].id.value(), "r2");
  // Removing an unknown id does nothing and does not throw.
  graph.remove_character(CharacterId("zz"));
  EXPECT_EQ(graph.characters.size(), 2u);
}

TEST_F(CastGraphTest, RelationshipEndsMustBeCharacters) {
  // In the second case both ends are unknown and the message names the source, so the source is
  // checked first.
  const std::pair<Relationship, std::string> kCases[] = {
      {edge("r3", "a", "zz"),
       "人物关系的终点角色“zz”不在本书的角色中，请先添加该角色或选择已有角色"},
      {edge("r3", "yy", "zz"),
       "人物关系的起点角色“yy”不在本书的角色中，请先添加该角色或选择已有角色"},
  };
  for (const auto& [relationship, message] : kCases) {
    try {
      graph.add_relationship(relationship);
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  EXPECT_EQ(graph.relationships.size(), 2u);
}

TEST_F(CastGraphTest, SearchIgnoresCaseAndEmptyFields) {
  EXPECT_EQ(graph.search_characters("LIN").size(), 1u);
  EXPECT_EQ(graph.search_characters("").size(), 3u);
  // An empty query matches any text that is filled in, but an empty field is skipped, so r1 is
  // found by its label and r2 is not.
  EXPECT_EQ(graph.search_relationships("").size(), 1u);  // r2 has neither label nor note
}

TEST(CastEntitiesTest, ConstructionChecksAndStoryEvents) {
  EXPECT_THROW(StoryEvent("e", "s", std::nullopt, "major"), std::invalid_argument);
  EXPECT_NO_THROW(StoryEvent("e", "s"));
  EXPECT_THROW(person("a", " "), std::invalid_argument);
  EXPECT_THROW(RelationshipId(""), std::invalid_argument);
  // A relationship from a character to itself is refused.
  EXPECT_THROW(edge("r", "a", "a"), std::invalid_argument);

  Character hero = person("a", "林羽");
  hero.add_story_event(StoryEvent("e1", "入门"));
  // Reusing the id e1 replaces the event instead of adding a second one.
  hero.add_story_event(StoryEvent("e1", "拜师", 3, "key"));
  ASSERT_EQ(hero.story_events.size(), 1u);
  EXPECT_EQ(hero.story_events[0].summary, "拜师");
  hero.remove_story_event("e1");
  EXPECT_TRUE(hero.story_events.empty());
}

TEST(UnifiedCharacterTest, UpdateStateAndVoiceLock) {
  unified::Character hero(CharacterId("a"), "n1", "林羽");
  hero.current_state_summary = "旧";
  hero.last_updated_chapter = 20;
  hero.update_state(12, "", "");
  EXPECT_EQ(hero.current_state_summary, "旧");
  // The chapter is set to what was passed, even backwards from 20 to 12, whereas the empty summary
  // leaves the old one in place.
  EXPECT_EQ(hero.last_updated_chapter, 12);

  // Fields that are not set add no line, so a bare character gives the heading alone.
  EXPECT_EQ(hero.to_voice_lock(), "[角色声纹 - 林羽]");
  hero.verbal_tic = "罢了";
  hero.mental_state = "ANXIOUS";
  EXPECT_EQ(hero.to_voice_lock(), "[角色声纹 - 林羽]\n口头禅: 罢了\n当前状态: ANXIOUS（）");
}

}  // namespace
}  // namespace vellumor::domain::cast
