/*
 * Covers the shared base of the domain: entity identity and timestamps, the typed identifiers, the
 * error classes, the event dictionary and the clock text. Small derived structs stand in for real
 * entities and events, because the behaviour under test lives in the base classes. Refusal
 * messages are compared word for word.
 */
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/shared/aggregate_event.h"
#include "domain/shared/base_entity.h"
#include "domain/shared/clock.h"
#include "domain/shared/errors.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {
namespace {

struct NovelLike : BaseEntity {
  using BaseEntity::BaseEntity;
};
// A second kind of entity, which also gives the test a public way to call touch().
struct ChapterLike : BaseEntity {
  using BaseEntity::BaseEntity;
  void change() { touch(); }
};

TEST(BaseEntityTest, EntitiesOfDifferentKindsWithOneIdAreEqualAndHashAlike) {
  NovelLike novel("x1");
  ChapterLike chapter("x1");
  EXPECT_TRUE(novel == chapter);
  // Equality looks at the id and not at the kind, so the hashes must agree too; otherwise equal
  // entities could land in different buckets of a hash container.
  EXPECT_EQ(BaseEntityHash{}(novel), BaseEntityHash{}(chapter));
  EXPECT_FALSE(novel == NovelLike("x2"));
  // Both times must start out equal, so they cannot come from two separate clock readings that
  // might differ.
  EXPECT_EQ(novel.created_at(), novel.updated_at());
}

TEST(BaseEntityTest, TouchMovesOnlyUpdatedAt) {
  ChapterLike chapter("c");
  const auto created = chapter.created_at();
  chapter.change();
  EXPECT_EQ(chapter.created_at(), created);
  // Not strictly greater, because two readings close together may give the same time.
  EXPECT_GE(chapter.updated_at(), created);
}

TEST(IdentifierTest, BlankTextsAreRefusedWithTheirOwnMessages) {
  // The last one is the ideographic space, several bytes long in UTF-8, which a check for ASCII
  // blanks alone would let through.
  const char* kBlank[] = {"", "   ", "\t\n", "\u3000"};
  for (const char* value : kBlank) {
    SCOPED_TRACE(value);
    try {
      // The braces matter: with parentheses this would declare a variable named value instead of
      // building an identifier from the text.
      NovelId{value};
      FAIL() << "NovelId accepted a blank text";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试");
    }
    try {
      ChapterId{value};
      FAIL() << "ChapterId accepted a blank text";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "章节编号为空：请求没有指明是哪一章，请刷新页面后重新打开该章再试");
    }
    try {
      CharacterId{value};
      FAIL() << "CharacterId accepted a blank text";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "角色编号为空：请求没有指明是哪个角色，请刷新页面后重新选择该角色再试");
    }
  }
}

TEST(IdentifierTest, KeepsSurroundingBlanksAndComparesByText) {
  // Blanks count only when the whole text is blank. Here they are kept, so " a " and "a" name
  // different characters.
  CharacterId padded(" a ");
  EXPECT_EQ(padded.value(), " a ");
  EXPECT_FALSE(padded == CharacterId("a"));
  EXPECT_EQ(CharacterId("a"), CharacterId("a"));
  EXPECT_EQ(std::hash<CharacterId>{}(CharacterId("a")), std::hash<CharacterId>{}(CharacterId("a")));
  std::unordered_set<NovelId> books{NovelId("n"), NovelId("n")};
  EXPECT_EQ(books.size(), 1u);
}

TEST(IdentifierTest, GeneratedCharacterIdsAreDistinctUuids) {
  const CharacterId first = CharacterId::generate();
  const CharacterId second = CharacterId::generate();
  EXPECT_NE(first, second);
  // The usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(first.value().size(), 36u);
  EXPECT_EQ(second.value().size(), 36u);
}

TEST(DomainErrorTest, NotFoundNamesTypeAndId) {
  const EntityNotFoundError error("Chapter", "abc");
  // The message shows the type name in Chinese, while entity_type() keeps the text it was given.
  EXPECT_STREQ(error.what(), "章节“abc”不存在，可能已被删除，请刷新后重试");
  EXPECT_EQ(error.entity_type(), "Chapter");
  EXPECT_EQ(error.entity_id(), "abc");
  const DomainException& base = error;
  EXPECT_STREQ(base.what(), "章节“abc”不存在，可能已被删除，请刷新后重试");
  EXPECT_STREQ(InvalidOperationError("bad").what(), "bad");
  EXPECT_STREQ(ValidationError("worse").what(), "worse");
}

// Overrides only the type name, so the test can see whether the inherited to_dict() asks the
// concrete class for it.
struct ChapterAdded : AggregateDomainEvent {
  using AggregateDomainEvent::AggregateDomainEvent;
  std::string event_type() const override { return "ChapterAdded"; }
};

TEST(AggregateDomainEventTest, DictCarriesTheConcreteClassNameAndAnOffsetTime) {
  const AggregateDomainEvent plain("agg-1");
  const ChapterAdded added("agg-2");
  const auto plain_dict = plain.to_dict();
  const auto added_dict = added.to_dict();

  std::string keys;
  for (const auto& [key, value] : plain_dict.items()) keys += key + ",";
  EXPECT_EQ(keys, "event_id,aggregate_id,occurred_at,event_type,");
  EXPECT_EQ(plain_dict["event_type"], "AggregateDomainEvent");
  EXPECT_EQ(added_dict["event_type"], "ChapterAdded");
  EXPECT_EQ(plain_dict["aggregate_id"], "agg-1");
  EXPECT_EQ(plain_dict["event_id"].get<std::string>().size(), 36u);
  EXPECT_NE(plain.event_id(), added.event_id());
  for (const auto* dict : {&plain_dict, &added_dict}) {
    const std::string at = (*dict)["occurred_at"];
    // Event times state their UTC offset, unlike the text of utcnow_iso(), which the clock test
    // requires to carry none.
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
  }
}

TEST(ClockTest, UtcnowIsoCarriesNoOffset) {
  const std::string now = utcnow_iso();
  EXPECT_EQ(now.find('Z'), std::string::npos) << now;
  EXPECT_EQ(now.find('+'), std::string::npos) << now;
  // The date fills positions 0 to 9, so the separator must be at 10.
  EXPECT_EQ(now[10], 'T') << now;
  // Either "YYYY-MM-DDTHH:MM:SS" or the same with ".ffffff".
  EXPECT_TRUE(now.size() == 19 || now.size() == 26) << now;
}

}  // namespace
}  // namespace vellumor::domain
