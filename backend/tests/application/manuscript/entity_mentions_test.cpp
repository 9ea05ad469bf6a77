#include "application/manuscript/entity_mentions.h"

#include <gtest/gtest.h>

#include "application/manuscript/entity_resolver.h"

namespace {

using namespace vellumor::application::manuscript;

TEST(EntityMentionsTest, ExplicitMarks) {
  struct Case {
    std::string text;
    std::vector<ParsedMention> expected;
  };
  const std::vector<Case> cases = {
      {"[[char:c1]]", {{"char", "c1", "c1"}}},
      {"[[char: c1 | 阿青 ]]", {{"char", "c1", "阿青"}}},
      {"[[person:p1]][[CHAR:c1]][[char:|x]][[char:  ]]", {}},
      {"甲[[loc:l1|城]]乙[[faction:f1]][[prop:p1|剑]]",
       {{"loc", "l1", "城"}, {"faction", "f1", "f1"}, {"prop", "p1", "剑"}}},
      {"[[char:c1|]]", {}},
      {"[[[char:c2]]", {{"char", "c2", "c2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_explicit_tokens(c.text), c.expected) << c.text;
}

TEST(EntityMentionsTest, LexiconLongestMatchWins) {
  EntityLexicon lexicon;
  lexicon.characters = {{"c1", "林", {"阿林"}}, {"c2", "林青", {}}, {"c3", "林青山", {}}};
  lexicon.locations = {{"l1", "青山", "faction", {}}, {"l2", "北城", "city", {}}};
  lexicon.props = {{"p1", "林青", {}}, {"p2", "哈哈", {}}};
  EXPECT_TRUE(lexicon_match_plain_names("   ", lexicon).empty());
  // The longest name takes the span; a one-character name never matches.
  auto found = lexicon_match_plain_names("林青山到了北城，阿林也到了。", lexicon);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (ParsedMention{"char", "c3", "林青山"}));
  EXPECT_EQ(found[1], (ParsedMention{"loc", "l2", "北城"}));
  EXPECT_EQ(found[2], (ParsedMention{"char", "c1", "林"}));
  // A character and a prop of the same name: the character; a faction type
  // gives the faction kind.
  found = lexicon_match_plain_names("林青望向青山", lexicon);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].entity_id, "c2");
  EXPECT_EQ(found[1].kind, "faction");
  // Two equal characters in three: one mention.
  EXPECT_EQ(lexicon_match_plain_names("哈哈哈", lexicon).size(), 1u);
}

TEST(EntityMentionsTest, ChapterRowsAggregateMarksThenNames) {
  EntityLexicon lexicon;
  lexicon.characters = {{"c1", "阿青", {}}};
  const auto rows =
      collect_chapter_entity_rows("[[char:c1|阿青]]说话，阿青笑了。[[loc:l9]]", lexicon);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (MentionRow{"char", "c1", "阿青", 3}));
  EXPECT_EQ(rows[1], (MentionRow{"loc", "l9", "l9", 1}));
}

TEST(EntityResolverTest, ConfidenceOrder) {
  EntityResolver resolver(
      [](const std::string&) {
        return std::vector<ResolvableEntity>{{"c1", "Alice", {}}, {"x", "Bob", {}}};
      },
      [](const std::string&) {
        return std::vector<ResolvableEntity>{{"p1", "x", {"宝镜"}}, {"p2", "镜", {}}};
      });
  auto found = resolver.resolve("n", "  ALICE ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "c1");
  EXPECT_DOUBLE_EQ(found->confidence, 0.95);
  found = resolver.resolve("n", "宝镜");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->matched_by, "alias");
  EXPECT_DOUBLE_EQ(found->confidence, 0.85);
  found = resolver.resolve("n", "x");  // character id 1.0 beats prop name 0.95
  EXPECT_EQ(found->entity_type, "character");
  EXPECT_FALSE(resolver.resolve("n", "宝镜", {"character"}));
  EXPECT_FALSE(resolver.resolve("n", "  "));
}

}  // namespace
