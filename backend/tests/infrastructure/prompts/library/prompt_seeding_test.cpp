// Filling the library from the packages: the first full seed, seeding again,
// same-version repair, incremental update, seeding from two processes, and
// the forced sync of one built-in node.

#include <thread>

#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/packages/builtin_node_sync.h"
#include "infrastructure/prompts/prompt_library_fixture.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace {

using namespace vellumor::infrastructure::prompts;

// Seeds a real database file from package folders on disk and checks the rows that result. The
// usual path is to change folders with write_node, replace manager_ with new_manager() to stand
// for the next process start, call ensure_seeded, then read the tables back through snapshot,
// count and active_system. The bundle version decides what a test exercises: left alone it covers
// adding and repair, raised it covers the incremental update. ForcedSyncTest builds on the same
// fixture but pushes a single folder into the store.
class PromptSeedingTest : public PromptLibraryTest {
 protected:
  // The base SetUp must run first, as it creates db_ and manager_. The manager therefore exists
  // before the packages do, and the tests rely on it reading them when ensure_seeded is called.
  // The folders are written as b, a, c so that the order in the store cannot come from the order
  // of writing.
  void SetUp() override {
    PromptLibraryTest::SetUp();
    write_bundle_version("1.0.0");
    write_node("n-b", "name: 乙\n", "系统乙", "用户乙");
    write_node("n-a", "name: 甲\ncategory: planning\n", "系统甲", "用户甲");
    write_node("n-c", "name: 丙\n", "系统丙", "用户丙");
  }

  // node_key → "sort_order/version_number/change_summary/created_by".
  std::map<std::string, std::string> snapshot() {
    // Joins on active_version_id, so older versions never show and a node without an active
    // version would be missing from the map. Two nodes with the same key would share one entry,
    // which is why the tests also compare plain row counts.
    std::map<std::string, std::string> rows;
    for (const auto& row : db_->fetch_all("SELECT n.node_key, n.sort_order, v.version_number, "
                                          "v.change_summary, v.created_by FROM prompt_nodes n "
                                          "JOIN prompt_versions v ON v.id = n.active_version_id")) {
      rows[row["node_key"]] = std::to_string(row["sort_order"].get<int>()) + "/" +
                              std::to_string(row["version_number"].get<int>()) + "/" +
                              row["change_summary"].get<std::string>() + "/" +
                              row["created_by"].get<std::string>();
    }
    return rows;
  }

  // The key must name an existing node, since the lookup result is dereferenced without a check.
  std::string active_system(const std::string& key) {
    return manager_->get_node(key)->get_active_system();
  }

  // Sets only the system prompt of the edit. It goes through update_node, which records a new
  // version by "user"; that is what later marks the node as the author's.
  NodeInfo author_edit(const std::string& key, const std::string& system) {
    NodeEdit change;
    change.system_prompt = system;
    return *manager_->update_node(manager_->get_node(key)->id, change);
  }
};

TEST_F(PromptSeedingTest, FullSeedThenSeedingAgainAddsOnlyTheNewFolder) {
  ASSERT_TRUE(manager_->ensure_seeded());
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_templates WHERE is_builtin = 1"), 1);
  // No package.yaml here sets sort_order, so the number is the position after sorting by id: n-a
  // 0, n-b 1, n-c 2.
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{"n-a", "0/1/初始种子/system"},
                                                            {"n-b", "1/1/初始种子/system"},
                                                            {"n-c", "2/1/初始种子/system"}}));
  auto templates = manager_->list_templates();
  EXPECT_EQ(templates[0].name, "测试包");
  EXPECT_EQ(templates[0].icon, "🏗️");
  EXPECT_EQ(templates[0].metadata["version"], "1.0.0");
  EXPECT_EQ(manager_->get_node("n-a")->category, "planning");

  // The next process start: same version, one folder more.
  write_node("n-d", "name: 丁\n", "系统丁", "用户丁");
  manager_ = new_manager();
  ASSERT_TRUE(manager_->ensure_seeded());
  auto rows = snapshot();
  EXPECT_EQ(rows.size(), 4u);
  // n-d sorts last and takes position 3. The version total of 4 is the first three plus this one,
  // so the nodes already stored gained no version.
  EXPECT_EQ(rows["n-d"], "3/1/初始种子/system");
  EXPECT_EQ(rows["n-a"], "0/1/初始种子/system");
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_versions"), 4);

  // A third start with nothing changed must leave both tables as they were.
  manager_ = new_manager();
  ASSERT_TRUE(manager_->ensure_seeded());
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_nodes"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_versions"), 4);
}

TEST_F(PromptSeedingTest, SameVersionRepairRewritesGarbledAndChangedTexts) {
  ASSERT_TRUE(manager_->ensure_seeded());
  auto& connection = db_->get_connection();
  // Plain SQL damages the stored text without going through update_node, so the version still
  // counts as the system's and may be repaired. The escape in the literal matters: two question
  // marks followed by a quote form a trigraph, which would swallow the closing SQL quote where
  // trigraphs are enabled.
  connection.execute(
      "UPDATE prompt_versions SET system_prompt = '坏??了?\?' WHERE id = (SELECT active_version_id "
      "FROM prompt_nodes "
      "WHERE node_key = 'n-a')");
  connection.commit();
  // Here the store is intact and the package text differs while the bundle version stays 1.0.0, so
  // repair has to compare texts and not only look for damage.
  write_node("n-b", "name: 乙\n", "系统乙（新）", "用户乙");
  write_node("n-c", "name: 丙\n", "两个??问号??",
             "用户丙");  // equal to the store but garbled: rewritten each time

  manager_ = new_manager();
  ASSERT_TRUE(manager_->ensure_seeded());
  EXPECT_EQ(active_system("n-a"), "系统甲");
  EXPECT_EQ(active_system("n-b"), "系统乙（新）");
  EXPECT_EQ(active_system("n-c"), "两个??问号??");
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_versions"), 3);  // in place, no new versions
}

TEST_F(PromptSeedingTest, NewPackageVersionUpdatesUneditedNodesInPlaceAndKeepsTheAuthorsEdit) {
  ASSERT_TRUE(manager_->ensure_seeded());
  // Gives n-a a version 2 by "user" before the package moves on; the new package text for n-a
  // below must not replace it.
  author_edit("n-a", "作者的甲");

  write_bundle_version("2.0.0");
  write_node("n-a", "name: 甲\ncategory: planning\n", "系统甲 v2", "用户甲");
  write_node("n-b", "name: 乙二\n", "系统乙 v2", "用户乙");
  write_node("n-e", "name: 戊\n", "系统戊", "用户戊");
  manager_ = new_manager();
  ASSERT_TRUE(manager_->ensure_seeded());

  EXPECT_EQ(active_system("n-a"), "作者的甲");
  auto rows = snapshot();
  // Version 2 is the author's edit, still active after the update to 2.0.0; the package's own new
  // text for n-a left no version behind.
  EXPECT_EQ(rows["n-a"], "0/2/v2 编辑/user");
  EXPECT_EQ(rows["n-b"], "1/1/初始种子/system");  // overwritten in place, same number
  EXPECT_EQ(active_system("n-b"), "系统乙 v2");
  EXPECT_EQ(manager_->get_node("n-b")->name, "乙二");
  EXPECT_EQ(rows["n-e"], "3/1/初始种子/system");
  auto templates = manager_->list_templates();
  EXPECT_EQ(templates[0].version, "2.0.0");
  EXPECT_EQ(templates[0].name, "测试包");
}

TEST_F(PromptSeedingTest, VariablesDifferingOnlyInKeyOrderAreInStep) {
  write_node("n-a", "variables:\n  - name: x\n    type: string\n", "系统甲", "用户甲");
  ASSERT_TRUE(manager_->ensure_seeded());
  const auto before = db_->fetch_one(
      "SELECT v.created_at FROM prompt_nodes n JOIN prompt_versions v "
      "ON v.id = n.active_version_id WHERE n.node_key = 'n-a'");
  write_bundle_version("1.1.0");
  // Only the order of the two keys differs from the first write, and the raised bundle version
  // makes seeding compare the node again.
  write_node("n-a", "variables:\n  - type: string\n    name: x\n", "系统甲", "用户甲");
  manager_ = new_manager();
  ASSERT_TRUE(manager_->ensure_seeded());
  const auto after = db_->fetch_one(
      "SELECT v.created_at FROM prompt_nodes n JOIN prompt_versions v "
      "ON v.id = n.active_version_id WHERE n.node_key = 'n-a'");
  // An overwrite in place adds no version row, so a count could not reveal it; the creation time
  // is used as the sign that the row was left alone.
  EXPECT_EQ((*before)["created_at"], (*after)["created_at"]);
}

TEST_F(PromptSeedingTest, TwoProcessesSeedingAnEmptyLibraryAtOnceSeedItOnce) {
  // Fault: the seed lock is per process, so two processes could both find no
  // built-in template and both insert the whole package.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A new folder per round gives every round an empty database, while both managers read the
    // same packages.
    TempDir dir;
    const std::string path = (dir / "race.db").string();
    // Separate connections and managers stand in for two processes. Both are opened before the
    // threads start, so only the seeding itself is raced.
    vellumor::persistence::DatabaseConnection first(path, asset_dir());
    vellumor::persistence::DatabaseConnection second(path, asset_dir());
    PromptManager first_manager(&first, package_dir());
    PromptManager second_manager(&second, package_dir());
    std::thread one([&] { first_manager.ensure_seeded(); });
    std::thread two([&] { second_manager.ensure_seeded(); });
    one.join();
    two.join();
    // One template with the three folders from SetUp. Seeding twice would give 2, 6 and 6.
    EXPECT_EQ(first.fetch_one("SELECT COUNT(*) AS c FROM prompt_templates")->at("c"), 1);
    EXPECT_EQ(first.fetch_one("SELECT COUNT(*) AS c FROM prompt_nodes")->at("c"), 3);
    EXPECT_EQ(first.fetch_one("SELECT COUNT(*) AS c FROM prompt_versions")->at("c"), 3);
  }
}

TEST_F(PromptSeedingTest, BrokenPackageFailsSeedingUntilMended) {
  // The unclosed bracket makes the YAML unreadable. One such folder fails the whole seed: n-a, n-b
  // and n-c are not stored either.
  write_node("n-x", "name: [broken\n", "s", "u");
  EXPECT_THROW(manager_->ensure_seeded(), std::runtime_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_nodes"), 0);
  std::filesystem::remove_all(package_dir() / "nodes" / "n-x");
  // The same manager succeeds once the folder is gone, so a failed attempt must not be remembered
  // as done.
  EXPECT_TRUE(manager_->ensure_seeded());
}

TEST_F(PromptSeedingTest, MissingPackagesLeaveTheLibraryAsItIs) {
  std::filesystem::remove_all(package_dir());
  // A missing package folder is reported by the return value, unlike a broken one, which throws.
  EXPECT_FALSE(manager_->ensure_seeded());
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_templates"), 0);
}

class ForcedSyncTest : public PromptSeedingTest {
 protected:
  // True means a version was written. The summary passed here ends up as that version's
  // change_summary, which the snapshots check.
  bool sync(const std::string& key) {
    return force_sync_builtin_prompt_node(*db_, key, "变量中心最终重构同步", manager_.get(),
                                          &registry_);
  }
  // Members are built before SetUp creates manager_, so the registry gets no manager; the sync
  // receives manager_ as its own argument.
  PromptRegistry registry_{nullptr, nullptr, 300};
};

TEST_F(ForcedSyncTest, WritesANewSystemVersionOnlyWhenOutOfStepAndUnedited) {
  ASSERT_TRUE(manager_->ensure_seeded());
  EXPECT_FALSE(sync("n-a"));  // in step
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_versions"), 3);

  write_node("n-a", "name: 甲\ncategory: planning\nsort_order: 0\n", "系统甲（同步）", "用户甲");
  EXPECT_TRUE(sync("n-a"));
  EXPECT_EQ(snapshot()["n-a"], "0/2/变量中心最终重构同步/system");
  EXPECT_EQ(active_system("n-a"), "系统甲（同步）");

  author_edit("n-b", "作者乙");
  write_node("n-b", "name: 乙\n", "系统乙（同步）", "用户乙");
  // The package text differs from the store, yet the author's edit blocks the write and the result
  // is false, the same as for a node in step.
  EXPECT_FALSE(sync("n-b"));
  EXPECT_EQ(active_system("n-b"), "作者乙");

  write_node("n-new", "name: 新\n", "新系统", "新用户");
  EXPECT_TRUE(sync("n-new"));
  // Without a sort_order the single node gets 0, whereas a full seed would have placed it at 3
  // behind n-a, n-b and n-c.
  EXPECT_EQ(snapshot()["n-new"], "0/1/变量中心最终重构同步/system");
}

TEST_F(ForcedSyncTest, RefusesKeysThatAreNoFolderNameAndMissingFolders) {
  ASSERT_TRUE(manager_->ensure_seeded());
  // Separators of either kind, a leading dot and the empty string all disqualify a key, even where
  // the path would lead to an existing folder.
  for (const char* key : {"../n-a", "n-a/..", "", ".hidden", "a\\b", "nodes/n-a"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(sync(key), std::invalid_argument);
  }
  // A well-formed key without a folder is a different error. The message is matched by its prefix
  // because the path after it changes with the temp folder. An invalid_argument would not be
  // caught here, as it is no runtime_error, and would fail the test.
  try {
    sync("n-missing");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("missing prompt package node directory: "),
              std::string::npos);
  }
}

}  // namespace
