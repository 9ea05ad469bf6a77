#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/manuscript_entity_repository.h"

using namespace vellumor::persistence;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Prop writes go through the real persistence queue and its writer thread.
class ManuscriptEntityRepositoryTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    add_novel("n1");
  }
  std::vector<std::string> prop_names() {
    std::vector<std::string> names;
    for (const auto& prop : repository().list_props("n1"))
      names.push_back(prop["name"].get<std::string>());
    return names;
  }
  ManuscriptEntityRepository repository() { return ManuscriptEntityRepository(*db_); }
};

TEST_F(ManuscriptEntityRepositoryTest, CreatedPropIsReturnedAsStoredAndListedIgnoringCase) {
  auto props = repository();
  const ordered_json created = props.create_prop("n1", "  Beta  ");
  EXPECT_EQ(created["name"], "Beta");
  EXPECT_EQ(created["aliases_json"], "[]");
  EXPECT_EQ(created["is_key"], 0);
  EXPECT_EQ(created.size(), 10u);
  EXPECT_EQ(created["id"].get<std::string>().size(), 36u);
  props.create_prop("n1", "alpha", "", std::vector<std::string>{"阿尔法"});
  props.create_prop("n1", "Gamma");
  EXPECT_EQ(prop_names(), (std::vector<std::string>{"alpha", "Beta", "Gamma"}));
}

// Fault: a create whose insert failed waited 5 s and answered an empty map,
// a failure reported as success.
TEST_F(ManuscriptEntityRepositoryTest, AFailedCreateRaises) {
  EXPECT_ANY_THROW(repository().create_prop("no-such-novel", "钥匙"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bible_props"), 0);
}

TEST_F(ManuscriptEntityRepositoryTest, UpdateChangesOnlyWhatIsGiven) {
  auto props = repository();
  const ordered_json created =
      props.create_prop("n1", "玉佩", "祖传", std::nullopt, std::string("c1"), 3);
  const std::string id = created["id"].get<std::string>();
  PropUpdate update;
  update.is_key = true;
  props.update_prop("n1", id, update);
  ASSERT_TRUE(idle());
  ordered_json after = props.get_prop("n1", id).value();
  EXPECT_EQ(after["is_key"], 1);
  for (const char* key : {"name", "description", "aliases_json", "holder_character_id",
                          "first_chapter", "created_at"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(after[key], created[key]);
  }
  props.update_prop("n1", "missing", update);
  props.delete_prop("n1", id);
  ASSERT_TRUE(idle());
  EXPECT_FALSE(props.get_prop("n1", id));
}

// Fault: the replacement wrote on the caller's own connection, holding the
// write lock beside the writer, which then slept in its busy wait. It goes
// through the writer and is readable once the call returns.
TEST_F(ManuscriptEntityRepositoryTest, MentionReplacementIsAllOrNothing) {
  auto mentions = repository();
  const auto processed = queue().get_stats()["processed"].get<long long>();
  mentions.replace_chapter_mentions(
      "n1", 2, {{"char", "c1", "", 0}, {"loc", "l1", "beta", 3}, {"prop", "p1", "Alpha", 3}});
  EXPECT_EQ(queue().get_stats()["processed"].get<long long>(), processed + 1);
  const auto listed = mentions.list_chapter_mentions("n1", 2);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["display_label"], "Alpha");
  EXPECT_EQ(listed[1]["display_label"], "beta");
  EXPECT_EQ(listed[2]["display_label"], "c1");
  EXPECT_EQ(listed[2]["mention_count"], 1);

  // The same entity twice breaks the table's key: nothing of it stays.
  EXPECT_ANY_THROW(
      mentions.replace_chapter_mentions("n1", 2, {{"char", "c2", "", 1}, {"char", "c2", "", 1}}));
  EXPECT_EQ(mentions.list_chapter_mentions("n1", 2).size(), 3u);

  mentions.replace_chapter_mentions("n1", 2, {});
  EXPECT_TRUE(mentions.list_chapter_mentions("n1", 2).empty());
  const auto before_nothing = queue().get_stats()["processed"].get<long long>();
  mentions.replace_chapter_mentions("n1", 2, {});
  EXPECT_EQ(queue().get_stats()["processed"].get<long long>(), before_nothing);
}

}  // namespace
