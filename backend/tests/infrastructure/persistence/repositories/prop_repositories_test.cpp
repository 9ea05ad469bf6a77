/*
 * Exercises the three prop stores: the props themselves, their event log and their per-chapter
 * snapshots. They treat a repeated save differently, and that is the main thing to keep in mind
 * here: a prop is updated but stays with its novel, an event keeps its first version, and a
 * snapshot is overwritten. The remaining checks concern which rows a listing returns and in what
 * order.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_prop_repositories.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

class PropRepositoriesTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  // Leaving introduced or resolved empty means the chapter is unknown, which list_active has to
  // cope with.
  static Prop prop(const char* id, const char* name, LifecycleState state,
                   std::optional<int> introduced, std::optional<int> resolved = std::nullopt) {
    Prop p(PropId(id), "n1", name);
    p.lifecycle_state = state;
    p.introduced_chapter = introduced;
    p.resolved_chapter = resolved;
    return p;
  }
  SqliteWritesBypass bypass_;
};

TEST_F(PropRepositoriesTest, SaveKeepsIdentityAndListActiveFollowsStateAndChapters) {
  SqliteUnifiedPropRepository repository(*db_);
  Prop sword = prop("a", "剑", LifecycleState::kIntroduced, std::nullopt);
  sword.aliases = {"青锋"};
  sword.attributes = {{"锋利", 9}};
  sword.created_at = "2026-01-01T00:00:00";
  repository.save(sword);
  // The second save tries to move the prop to another novel; the description changes, but novel_id
  // must remain n1.
  sword.novel_id = "n2";
  sword.description = "新";
  repository.save(sword);
  const Prop read = repository.get(PropId("a")).value();
  EXPECT_EQ(read.novel_id, "n1");
  EXPECT_EQ(read.created_at, "2026-01-01T00:00:00");
  // The save stamps updated_at by itself; the test never sets it.
  EXPECT_NE(read.updated_at, read.created_at);
  EXPECT_EQ(read.description, "新");
  EXPECT_EQ(read.aliases, sword.aliases);
  EXPECT_EQ(read.attributes, sword.attributes);

  repository.save(prop("b", "盾", LifecycleState::kDamaged, 3));
  repository.save(prop("c", "镜", LifecycleState::kActive, 1, 5));
  repository.save(prop("d", "印", LifecycleState::kResolved, 1, 9));
  repository.save(prop("e", "珠", LifecycleState::kDormant, 2));
  std::string active;
  // At chapter 5, a counts although its introduction chapter is unknown, and b was introduced in
  // 3. c is ACTIVE but resolved in chapter 5 itself, so it is already out; d and e drop out by
  // their states, RESOLVED and DORMANT.
  for (const auto& p : repository.list_active("n1", 5)) active += p.id.value();
  EXPECT_EQ(active.size(), 2u);
  // Membership is checked without order, so this test promises nothing about how list_active
  // sorts.
  EXPECT_NE(active.find('a'), std::string::npos);
  EXPECT_NE(active.find('b'), std::string::npos);
  EXPECT_EQ(repository.list_by_novel("n1").size(), 5u);

  repository.delete_(PropId("e"));
  // The repeated delete shows that a missing id is accepted without an error.
  repository.delete_(PropId("e"));
  EXPECT_FALSE(repository.get(PropId("e")));
  // Written by raw SQL because the typed prop could not carry a category outside the enum; reading
  // it must throw rather than fall back to a default.
  db_->get_connection().execute("UPDATE unified_props SET prop_category = 'SHIELD' WHERE id = 'b'");
  db_->get_connection().commit();
  EXPECT_THROW(repository.get(PropId("b")), std::invalid_argument);
}

TEST_F(PropRepositoriesTest, EventsAreAppendOnlyAndOrdered) {
  SqlitePropEventRepository repository(*db_);
  const auto event = [](const char* id, int chapter, const char* at, const char* text) {
    return PropEvent{.id = id,
                     .prop_id = "p",
                     .novel_id = "n1",
                     .chapter_number = chapter,
                     .event_type = PropEventType::kUsed,
                     .source = PropEventSource::kAutoLlm,
                     .description = text,
                     .created_at = at};
  };
  repository.save(event("x", 4, "2026-01-01T00:00:02", "挥剑"));
  repository.save(event("y", 4, "2026-01-01T00:00:01", "拔剑"));
  repository.save(event("z", 2, "2026-01-01T00:00:09", "得剑"));
  // Saving x again with new text neither throws nor changes the stored event, as the 挥剑 check
  // below confirms.
  repository.save(event("x", 4, "2026-01-01T00:00:02", "改写"));
  std::string order;
  for (const auto& e : repository.list_for_prop("n1", "p")) order += e.id;
  // Chapter comes before time: z has the latest timestamp but sits in chapter 2, so it leads, and
  // within chapter 4 y (:01) precedes x (:02).
  EXPECT_EQ(order, "zyx");
  EXPECT_EQ(repository.list_for_prop("n1", "p").back().description, "挥剑");
  // The same prop id read through another book finds none of these events.
  EXPECT_TRUE(repository.list_for_prop("n2", "p").empty());
  EXPECT_EQ(repository.list_for_chapter("n1", 4).size(), 2u);
  EXPECT_EQ(repository.list_for_chapter("n1", 4)[0].source, PropEventSource::kAutoLlm);
}

TEST_F(PropRepositoriesTest, SnapshotsKeepOneRowPerChapter) {
  SqliteUnifiedPropRepository(*db_).save(prop("a", "剑", LifecycleState::kActive, 1));
  SqlitePropSnapshotRepository repository(*db_);
  EXPECT_FALSE(repository.get_snapshot("a", 3));
  repository.save_snapshot("a", 3, "c1", "ACTIVE", {{"锋利", 9}});
  // The same prop and chapter again: the row is replaced whole, so the holder becomes null and the
  // attributes become empty instead of merging with 锋利.
  repository.save_snapshot("a", 3, std::nullopt, "DAMAGED", json::object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM prop_chapter_snapshots"), 1);
  const json snapshot = repository.get_snapshot("a", 3).value();
  EXPECT_EQ(snapshot["lifecycle_state"], "DAMAGED");
  // The key is present with a null value, so a caller must test for null and not for absence.
  EXPECT_TRUE(snapshot["holder_character_id"].is_null());
  EXPECT_EQ(snapshot["attributes_snapshot"], json::object());
}

}  // namespace
