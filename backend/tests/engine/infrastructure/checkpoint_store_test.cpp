// The checkpoint tree on a real database file: head, retention, rollback,
// branches, and triggers of one story from several threads.

#include "engine/infrastructure/checkpoint_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/runtime/checkpoint_manager.h"
#include "infrastructure/persistence/persistence_fixture.h"

namespace vellumor::engine {
namespace {

using Json = nlohmann::ordered_json;

// The manager writes through the same store object that the tests inspect, so a test can fire a
// trigger on one and check head, rows and parents on the other.
class CheckpointStoreTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because the store needs its db_.
    DatabaseTest::SetUp();
    store_ = std::make_shared<CheckpointStore>(*db_);
    manager_ = std::make_unique<CheckpointManager>(store_);
  }

  // Completes a chapter and answers the id of the new checkpoint. The story state holds just the
  // number, enough to recognise it after loading.
  std::string chapter(int number, const std::string& story = "n1") {
    return manager_->on_chapter_completed(story, number, Json{{"chapter_number", number}},
                                          Json::object(), Json::object(), {});
  }
  // Every checkpoint of the story stamped in the same second, as a burst of
  // triggers is.
  void same_second() { run("UPDATE checkpoints SET created_at = '2026-01-01 00:00:00'"); }
  void run(const std::string& sql) {
    db_->get_connection().execute(sql);
    db_->get_connection().commit();
  }
  // Trigger reasons of the checkpoints that are not soft-deleted, newest first. The limit of 100
  // is far above what these tests create, so a missing reason means pruning and not a cut-off
  // list.
  std::vector<std::string> active_reasons(const std::string& story = "n1") {
    std::vector<std::string> reasons;
    for (const auto& checkpoint : store_->list_story_checkpoints(story, std::nullopt, 100)) {
      reasons.push_back(checkpoint.trigger_reason);
    }
    return reasons;
  }

  std::shared_ptr<CheckpointStore> store_;
  std::unique_ptr<CheckpointManager> manager_;
};

TEST_F(CheckpointStoreTest, FirstCheckpointIsARootHeadAndLoadsBackEqual) {
  const std::string id = chapter(1);
  EXPECT_EQ(store_->get_head("n1"), id);
  const auto loaded = store_->load(id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->is_root());
  EXPECT_EQ(loaded->trigger_reason, "第1章完成");
  EXPECT_EQ(loaded->story_state, (Json{{"chapter_number", 1}}));
  EXPECT_EQ(loaded->created_at.size(), 19u);  // the database's stamp
  // The second checkpoint takes the previous head as its parent, which is how the chain grows.
  EXPECT_EQ(store_->load(chapter(2))->parent_id, CheckpointId(id));
}

// With one-second stamps, retention could soft-delete the newest checkpoint
// (the head) instead of the oldest.
TEST_F(CheckpointStoreTest, EleventhChapterInOneSecondPrunesTheOldestAndKeepsTheHead) {
  // After each chapter the existing rows are given one equal stamp, so created_at cannot tell
  // retention which of them is the oldest.
  for (int number = 1; number <= 10; ++number) {
    chapter(number);
    same_second();
  }
  const std::string head = chapter(11);
  EXPECT_EQ(store_->get_head("n1"), head);
  ASSERT_TRUE(store_->load(head).has_value());
  const auto reasons = active_reasons();
  // Eleven were made and ten stay active, chapters 11 down to 2; chapter 1 is the one pruned.
  ASSERT_EQ(reasons.size(), 10u);
  EXPECT_EQ(reasons.front(), "第11章完成");
  EXPECT_EQ(reasons.back(), "第2章完成");
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 11);  // soft deletion keeps the row
  ASSERT_TRUE(manager_->get_current_state("n1").has_value());
}

TEST_F(CheckpointStoreTest, ActsAreKeptAndTheSixthMilestonePrunesTheOldest) {
  // Twelve acts are more than the ten chapters that retention keeps, yet all twelve remain.
  // Milestones have a limit of their own: of six, 改2 to 改6 stay.
  for (int step = 1; step <= 12; ++step) {
    manager_->on_act_transition("n1", domain::StoryPhase::kOpening,
                                domain::StoryPhase::kDevelopment, Json::object(), Json::object(),
                                Json::object(), {});
  }
  for (int step = 1; step <= 6; ++step) {
    manager_->on_outline_change("n1", "改" + std::to_string(step), Json::object(), Json::object(),
                                Json::object(), {});
  }
  EXPECT_EQ(store_->list_story_checkpoints("n1", CheckpointType::kAct, 50).size(), 12u);
  const auto milestones = store_->list_story_checkpoints("n1", CheckpointType::kMilestone, 50);
  ASSERT_EQ(milestones.size(), 5u);
  // The list is newest first, so back() is the oldest milestone still kept.
  EXPECT_EQ(milestones.back().trigger_reason, "大纲变更: 改2");
  EXPECT_EQ(store_->list_story_checkpoints("n1", CheckpointType::kAct, 1)[0].trigger_reason,
            "幕切换: opening → development");
}

TEST_F(CheckpointStoreTest, RollbackThenAChapterMakesABranchPoint) {
  chapter(1);
  const std::string second = chapter(2);
  const std::string third = chapter(3);
  // An unknown target gives an empty result and must not move the head.
  EXPECT_FALSE(manager_->rollback("n1", "missing").has_value());
  EXPECT_EQ(store_->get_head("n1"), third);
  // Going back makes the second checkpoint the head again but keeps the third. Chapter 4 then
  // hangs under the second too, so the tree is 1, 2, and below it 3 and 4 side by side.
  ASSERT_TRUE(manager_->rollback("n1", second).has_value());
  const std::string fourth = chapter(4);

  const auto branches = manager_->list_branches("n1");
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0]["branch_point"], second);
  // Children are listed in the order they were made, the abandoned line first.
  EXPECT_EQ(branches[0]["children"], (Json::array({{{"id", third}, {"reason", "第3章完成"}},
                                                   {{"id", fourth}, {"reason", "第4章完成"}}})));

  store_->soft_delete(fourth);
  // A soft-deleted checkpoint is refused as a target just like an unknown one.
  EXPECT_FALSE(manager_->rollback("n1", fourth).has_value());
  EXPECT_FALSE(manager_->get_current_state("n1").has_value());  // the head is soft-deleted
}

// Two triggers that both read the head before either moved it gave the head
// two children: an accidental fork of the story.
TEST_F(CheckpointStoreTest, ConcurrentTriggersOfOneStoryFormAChain) {
  std::vector<std::thread> threads;
  for (int worker = 0; worker < 8; ++worker) {
    threads.emplace_back([this, worker] {
      // Each thread has its own manager and store on the shared database, so the triggers cannot
      // be kept in order by a lock that belongs to one of these objects.
      CheckpointManager own(std::make_shared<CheckpointStore>(*db_));
      own.on_chapter_completed("n1", worker + 1, Json::object(), Json::object(), Json::object(),
                               {});
    });
  }
  // The checks read the final tree, so each thread must have finished first. Which chapter comes
  // where is up to the scheduler, so the checks look at the shape alone.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(active_reasons().size(), 8u);
  EXPECT_TRUE(manager_->list_branches("n1").empty());
  // Eight checkpoints with one root and no branch point can only be a single chain. Eight is also
  // below the ten that retention keeps, so none has been pruned.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE parent_id IS NULL"), 1);
}

TEST_F(CheckpointStoreTest, MalformedRowFailsTheListButNotTheStore) {
  chapter(1);
  // The state column no longer parses as JSON. The list then comes back empty instead of throwing,
  // and the head can still be read.
  run("UPDATE checkpoints SET story_state = '{broken'");
  EXPECT_TRUE(store_->list_story_checkpoints("n1").empty());
  EXPECT_FALSE(store_->get_head("n1")->empty());
}

}  // namespace
}  // namespace vellumor::engine
