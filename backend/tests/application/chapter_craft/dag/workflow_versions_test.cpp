// Graph versions per novel on a real SQLite file, written through the
// persistence queue's single writer.

#include <gtest/gtest.h>

#include <thread>

#include "application/chapter_craft/dag/dag_version_manager.h"
#include "application/chapter_craft/dag/default_dag.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_dag_version_repository.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

// Each test starts with novel n1 and no versions. The manager and the test share one repository,
// so a test can act through the manager's rules and then look at the stored rows directly.
class WorkflowVersionsTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because add_novel and the repository need its database.
    QueuedWriteTest::SetUp();
    add_novel("n1");
    repository_ = std::make_shared<persistence::SqliteDAGVersionRepository>(*db_);
    manager_ = std::make_unique<DAGVersionManager>(repository_);
  }
  // Counts the rows in the table itself, so a returned version number can be told apart from a row
  // that was really written.
  long long rows() { return count("SELECT COUNT(*) FROM dag_versions WHERE novel_id = 'n1'"); }
  // A graph whose structure differs per `variant`: its first nodes switched off.
  domain::DAGDefinition variant(int switched_off) {
    auto graph = get_default_dag();
    // There is no bounds check: `switched_off` must not exceed the graph's 17 nodes. With 0 the
    // result is the default graph.
    for (int at = 0; at < switched_off; ++at) graph.nodes[at].enabled = false;
    return graph;
  }

  std::shared_ptr<persistence::SqliteDAGVersionRepository> repository_;
  std::unique_ptr<DAGVersionManager> manager_;
};

// Saving a graph whose fingerprint equals the latest returns the present number and writes no row.
// Labels and temperature are not part of the structure; the enabled flag is.
TEST_F(WorkflowVersionsTest, StructureDecidesWhetherAVersionIsStored) {
  auto first = manager_->init_default_dag("n1");
  EXPECT_EQ(first.id, "dag_n1");
  EXPECT_EQ(first.version, 1);
  EXPECT_EQ(manager_->init_default_dag("n1").fingerprint(), first.fingerprint());
  auto again = first;
  EXPECT_EQ(manager_->save_version("n1", again), 1);
  auto relabelled = first;
  relabelled.nodes[0].label = "改名";
  relabelled.nodes[0].config.temperature = 1.2;
  EXPECT_EQ(manager_->save_version("n1", relabelled), 1);
  EXPECT_EQ(rows(), 1);
  auto switched = first;
  switched.get_node("ctx_memory")->enabled = false;
  EXPECT_EQ(manager_->save_version("n1", switched), 2);
  // save_version writes the new number back into the graph it is given, which is why the test
  // saves copies and keeps `first` as it was.
  EXPECT_EQ(switched.version, 2);
  const auto latest = manager_->load_latest("n1");
  ASSERT_TRUE(latest.has_value());
  EXPECT_FALSE(latest->get_node("ctx_memory")->enabled);
  EXPECT_EQ(latest->to_json()["nodes"], switched.to_json()["nodes"]);
  const auto listed = manager_->list_versions("n1");
  ASSERT_EQ(listed.size(), 2u);
  // The list runs from the newest version to the oldest.
  EXPECT_EQ(listed[0].version, 2);
  EXPECT_EQ(listed[0].node_count, 17);
  EXPECT_EQ(listed[0].edge_count, 21);
}

TEST_F(WorkflowVersionsTest, RollbackStoresOnlyAChangedStructure) {
  auto first = manager_->init_default_dag("n1");
  auto switched = variant(1);
  manager_->save_version("n1", switched);
  // Rolling back to v1 stores it again as v3 and reads it back at once.
  const auto rolled = manager_->rollback("n1", 1);
  EXPECT_EQ(rolled.version, 3);
  EXPECT_EQ(rolled.fingerprint(), first.fingerprint());
  // The latest already has v1's structure: nothing is stored.
  EXPECT_EQ(manager_->rollback("n1", 1).version, 3);
  EXPECT_EQ(rows(), 3);
  try {
    manager_->rollback("n1", 9);
    // Reached only if rollback returned normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "a missing version rolled back";
  } catch (const domain::EntityNotFoundError& missing) {
    EXPECT_STREQ(missing.what(), "版本 v9 不存在: novel=n1");
  }
}

TEST_F(WorkflowVersionsTest, PruningKeepsTheNewestTen) {
  // The variants switch off 0 to 11 nodes, so no two neighbours share a structure and each save is
  // stored, as versions 1 to 12. Pruning to ten then removes 1 and 2 and leaves 3 to 12.
  for (int version = 0; version < 12; ++version) {
    auto graph = variant(version);
    EXPECT_EQ(manager_->save_version("n1", graph), version + 1);
  }
  EXPECT_EQ(manager_->cleanup_old_versions("n1"), 2);
  EXPECT_FALSE(repository_->get_by_version("n1", 1).has_value());
  EXPECT_FALSE(repository_->get_by_version("n1", 2).has_value());
  EXPECT_TRUE(repository_->get_by_version("n1", 3).has_value());
  EXPECT_EQ(repository_->get_version_count("n1"), 10);
  EXPECT_EQ(manager_->cleanup_old_versions("n1"), 0);
}

// Two saves racing for the next number used to be able to take the same one.
TEST_F(WorkflowVersionsTest, ConcurrentSavesGetDifferentNumbers) {
  // Each thread writes its own slot, so the array needs no lock, but it may be read only after
  // both joins.
  int numbers[2] = {0, 0};
  std::thread first([&] {
    auto graph = variant(1);
    numbers[0] = repository_->save("n1", graph);
  });
  std::thread second([&] {
    auto graph = variant(2);
    numbers[1] = repository_->save("n1", graph);
  });
  first.join();
  second.join();
  EXPECT_NE(numbers[0], numbers[1]);
  // Either thread may win, so the pair is checked as smallest and largest rather than by slot.
  EXPECT_EQ(std::min(numbers[0], numbers[1]), 1);
  EXPECT_EQ(std::max(numbers[0], numbers[1]), 2);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT version) FROM dag_versions WHERE novel_id = 'n1'"), 2);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::dag
