// The prompt library store: append-only versions, roll-back, previews,
// search, statistics and the single-brace render.

#include "infrastructure/prompts/library/prompt_manager.h"

#include <string>
#include <thread>

#include "infrastructure/prompts/library/legacy_format.h"
#include "infrastructure/prompts/prompt_library_fixture.h"

namespace {

using namespace vellumor::infrastructure::prompts;

// Exercises the prompt store through its manager and compares what it returns with the rows in the
// database. The helpers create and edit nodes in one shared template and return snapshots, which
// do not follow later edits; several tests rely on an older snapshot for its version id. Editing
// and rolling back add versions and leave the earlier ones in place, so the list of version
// numbers shows whether a call wrote anything. The single-brace formatter is a free function and
// is tested from a table without a database.
class PromptManagerTest : public PromptLibraryTest {
 protected:
  // The template is created on the first call and reused afterwards, so a test that never adds a
  // node starts with no template at all.
  NodeInfo add_node(const std::string& key, const std::string& system = "系统",
                    const std::string& user = "用户", NewNodeFields fields = {}) {
    if (template_id_.empty()) template_id_ = manager_->create_template("作者模板").id;
    return manager_->create_node(template_id_, key, "节点 " + key, system, user, fields);
  }

  // An absent text leaves that side as it is, while an empty string replaces it. The result is
  // dereferenced unchecked, so the node must exist.
  NodeInfo edit(const NodeInfo& node, std::optional<std::string> system,
                std::optional<std::string> user, const std::string& summary = "") {
    NodeEdit change;
    change.system_prompt = std::move(system);
    change.user_template = std::move(user);
    change.change_summary = summary;
    return *manager_->update_node(node.id, change);
  }

  std::string template_id_;
};

TEST_F(PromptManagerTest, EditsAppendVersionsAndRollbackCopiesTheTargetAsANewVersion) {
  auto node = add_node("chapter-x", "s1", "u1");
  EXPECT_EQ(node.active_version->version_number, 1);
  EXPECT_EQ(node.active_version->change_summary, "初始版本");
  EXPECT_EQ(node.active_version->created_by, "user");

  // The texts by version are: v1 s1/u1, v2 s2/u1, v3 s2/u3, v4 s2/u3. Each edit starts from the
  // active version, not from the `node` snapshot, which still holds v1.
  edit(node, "s2", std::nullopt);
  edit(node, std::nullopt, "u3", "手动修改");
  auto fourth = edit(node, std::nullopt, std::nullopt);
  EXPECT_EQ(version_numbers(node.id), "1,2,3,4");
  EXPECT_EQ(fourth.active_version->version_number, 4);
  // An empty summary is replaced by one made from the new version number.
  EXPECT_EQ(fourth.active_version->change_summary, "v4 编辑");
  EXPECT_EQ(fourth.get_active_system(), "s2");  // neither text given: the active texts are copied
  EXPECT_EQ(fourth.get_active_user_template(), "u3");
  EXPECT_TRUE(fourth.has_user_edit());
  EXPECT_EQ(fourth.version_count, 4);

  auto versions = manager_->get_node_versions(node.id);
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions[0].version_number, 4);
  EXPECT_EQ(versions[1].change_summary, "手动修改");
  // Versions come newest first, so with four of them index 2 is v2.
  const std::string second_id = versions[2].id;

  auto rolled = manager_->rollback_node(node.id, second_id);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->active_version->version_number, 5);
  EXPECT_EQ(rolled->active_version->change_summary, "回滚到 v2");
  EXPECT_EQ(rolled->get_active_system(), "s2");
  // The system text is `s2` in both v2 and v4, so only `u1` proves that the roll-back took v2's
  // texts and not the active ones.
  EXPECT_EQ(rolled->get_active_user_template(), "u1");
  EXPECT_EQ(version_numbers(node.id), "1,2,3,4,5");

  // An empty text is a value too.
  auto emptied = edit(*rolled, "", std::nullopt);
  EXPECT_EQ(emptied.get_active_system(), "");
  EXPECT_EQ(emptied.get_active_user_template(), "u1");
}

TEST_F(PromptManagerTest, ConcurrentEditsFromTwoHandlesGetDistinctNumbers) {
  // Fault: two edits at once could both compute the same next number.
  auto node = add_node("busy");
  // A second connection and manager over the same file, so nothing held inside one manager can
  // keep the numbers apart.
  vellumor::persistence::DatabaseConnection other_handle(db_path(), asset_dir());
  PromptManager other(&other_handle, package_dir());
  constexpr int kEditsEach = 15;
  auto edit_many = [&](PromptManager& manager) {
    for (int index = 0; index < kEditsEach; ++index) {
      NodeEdit change;
      change.system_prompt = std::to_string(index);
      manager.update_node(node.id, change);
    }
  };
  std::thread first([&] { edit_many(*manager_); });
  std::thread second([&] { edit_many(other); });
  // Both threads use locals by reference and must end before the versions are read and those
  // locals go away.
  first.join();
  second.join();
  std::string expected = "1";
  // One initial version and 15 edits from each side make 31 numbers. A lost edit would shorten the
  // list, and a repeated number would show up in it.
  for (int number = 2; number <= 1 + 2 * kEditsEach; ++number)
    expected += "," + std::to_string(number);
  EXPECT_EQ(version_numbers(node.id), expected);
}

TEST_F(PromptManagerTest, RollbackRefusesMissingAndForeignVersionsWithoutWriting) {
  // Fault: a roll-back to another node's version id copied that node's texts
  // into this one.
  auto mine = add_node("mine", "mine-s", "mine-u");
  auto other = add_node("other", "other-s", "other-u");
  // The id is a real version but belongs to the other node, so finding the version is not enough;
  // its owner has to match too. The next call uses an id that no version has.
  EXPECT_FALSE(manager_->rollback_node(mine.id, other.active_version_id));
  EXPECT_FALSE(manager_->rollback_node(mine.id, "000000000000"));
  EXPECT_EQ(version_numbers(mine.id), "1");
  EXPECT_EQ(manager_->get_node("mine")->get_active_system(), "mine-s");
}

TEST_F(PromptManagerTest, UpdateSetsOnlyTheGivenColumnsAndNeverTheKey) {
  auto node = add_node("meta-node");
  NodeEdit change;
  change.name = "";  // an empty name keeps the name
  // Unlike the name, an empty description is a value and is stored.
  change.description = "";
  change.tags = OrderedJson::array({"甲", "乙"});
  change.category = "review";
  auto updated = *manager_->update_node(node.id, change);
  EXPECT_EQ(updated.name, "节点 meta-node");
  EXPECT_EQ(updated.description, "");
  EXPECT_EQ(updated.tags, (std::vector<std::string>{"甲", "乙"}));
  EXPECT_EQ(updated.category, "review");
  EXPECT_EQ(updated.node_key, "meta-node");
  EXPECT_EQ(updated.output_format, "text");
  // An unknown node id gives an empty result, not an exception.
  EXPECT_FALSE(manager_->update_node("000000000000", change));
}

TEST_F(PromptManagerTest, NodeKeysAreUnique) {
  add_node("same-key");
  EXPECT_THROW(add_node("same-key"), DuplicateNodeKeyError);
  // The count shows that the refused insert neither added a second row nor removed the first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_nodes WHERE node_key = 'same-key'"), 1);
}

TEST_F(PromptManagerTest, DeleteRemovesTheNodeWithItsVersions) {
  auto node = add_node("gone");
  edit(node, "x", std::nullopt);
  EXPECT_TRUE(manager_->delete_node(node.id));
  EXPECT_FALSE(manager_->delete_node(node.id));
  // The node had two versions, the initial one and the edit, and neither may remain once it is
  // deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_versions WHERE node_id = ?", Json::array({node.id})),
            0);
}

TEST_F(PromptManagerTest, PreviewsCutAtTheirLimits) {
  struct Row {
    std::string name;
    std::size_t chars;
    std::string version_preview_tail;  // what the version preview ends with
    bool node_preview_cut;
  };
  // The limits count characters, not bytes: 150 of these take 450 bytes in UTF-8 and still stay
  // whole. The version preview is cut from 151 on and states the full length, while the node
  // preview still shows 151 whole and ends in bare dots at 201.
  const std::vector<Row> rows = {
      {"150 whole", 150, "字", false},
      {"151 cut with count", 151, "... (共 151 字)", false},
      {"201 node cut", 201, "... (共 201 字)", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text;
    for (std::size_t index = 0; index < row.chars; ++index) text += "字";
    auto node = add_node("preview-" + std::to_string(row.chars), text, "");
    auto dict = node.active_version->to_dict();
    const std::string preview = dict["system_preview"];
    EXPECT_TRUE(preview.size() >= row.version_preview_tail.size() &&
                preview.compare(preview.size() - row.version_preview_tail.size(), std::string::npos,
                                row.version_preview_tail) == 0)
        << preview;
    const std::string node_preview = node.to_dict()["system_preview"];
    EXPECT_EQ(node_preview.size() > 3 && node_preview.substr(node_preview.size() - 3) == "...",
              row.node_preview_cut);
    // The detail form carries the full text whatever the previews cut.
    EXPECT_EQ(node.to_detail_dict()["system"], text);
  }
}

TEST_F(PromptManagerTest, NodeWithoutItsActiveVersionListsWithEmptyPreviews) {
  auto node = add_node("orphan", "text", "text");
  // The link is broken directly in the table. The version holding `text` is still stored, so the
  // empty preview comes from the link alone, and listing must cope with having no active version
  // to read.
  db_->get_connection().execute(
      "UPDATE prompt_nodes SET active_version_id = 'missing' WHERE id = ?", Json::array({node.id}));
  db_->get_connection().commit();
  auto listed = manager_->list_nodes("", "", true);
  ASSERT_EQ(listed.size(), 1u);
  auto dict = listed[0].to_dict();
  EXPECT_EQ(dict["system_preview"], "");
  EXPECT_EQ(dict["has_user_edit"], false);
  EXPECT_FALSE(dict.contains("active_version_id"));
}

TEST_F(PromptManagerTest, SearchTrimsLowerCasesAndTakesWildcardsLiterally) {
  add_node("chapter-alpha");
  NewNodeFields tagged;
  tagged.tags = OrderedJson::array({"节奏"});
  add_node("beta", "s", "u", tagged);
  add_node("gamma_x");
  add_node("gammaYx");
  struct Row {
    std::string query;
    std::vector<std::string> keys;
  };
  // The first query matches only after trimming and lower-casing. The second finds beta by its
  // tag, as no key or name contains the word. If `_` acted as a wildcard, `a_x` would also find
  // gammaYx. An empty query returns every node.
  const std::vector<Row> rows = {
      {"  CHAPTER-A ", {"chapter-alpha"}},
      {"节奏", {"beta"}},
      {"a_x", {"gamma_x"}},  // "_" is no wildcard
      {"", {"beta", "chapter-alpha", "gammaYx", "gamma_x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    std::vector<std::string> keys;
    for (const auto& node : manager_->search_nodes(row.query)) keys.push_back(node.node_key);
    // Both sides are sorted, so the order of search results is not part of the check.
    std::sort(keys.begin(), keys.end());
    auto expected = row.keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  }
}

TEST_F(PromptManagerTest, StatsAndCategoriesCountStoredCategories) {
  NewNodeFields review;
  review.category = "review";
  NewNodeFields odd;
  odd.category = "odd-one";
  add_node("a");
  add_node("b", "s", "u", review);
  add_node("c", "s", "u", odd);
  auto stats = manager_->get_stats().to_dict();
  // Node `a` has no category given and lands in generation. Each creation stores one version,
  // hence three versions for three nodes, all under the one shared template.
  EXPECT_EQ(stats["total_nodes"], 3);
  EXPECT_EQ(stats["total_templates"], 1);
  EXPECT_EQ(stats["total_versions"], 3);
  EXPECT_EQ(stats["builtin_count"], 0);
  EXPECT_EQ(stats["custom_count"], 3);
  EXPECT_EQ(stats["categories"]["odd-one"], 1);

  auto categories = manager_->get_categories_info();
  // The category list is fixed: a category without nodes is listed with 0, and a stored category
  // outside it, such as `odd-one`, shows up only in the statistics.
  ASSERT_EQ(categories.size(), 7u);
  EXPECT_EQ(categories[0]["key"], "anti-ai");
  EXPECT_EQ(categories[0]["count"], 0);
  EXPECT_EQ(categories[1]["count"], 1);  // generation
  EXPECT_EQ(categories[3]["count"], 1);  // review
  EXPECT_EQ(categories[2]["icon"], "🔎");
  for (const auto& category : categories) EXPECT_NE(category["key"], "odd-one");
}

TEST_F(PromptManagerTest, CreatedTemplateCarriesItsDefaults) {
  auto created = manager_->create_template("新模板").to_dict();
  EXPECT_EQ(created["version"], "1.0.0");
  EXPECT_EQ(created["node_count"], 0);
  EXPECT_EQ(created["icon"], "📦");
  EXPECT_EQ(created["category"], "user");
  EXPECT_EQ(manager_->list_templates().size(), 1u);
}

TEST_F(PromptManagerTest, CompareReportsChangedSidesAndRefusesMissingVersions) {
  auto node = add_node("cmp", "s", "u");
  auto edited = edit(node, "s2", std::nullopt);
  // `node` was taken before the edit, so its active version id still points to v1. In the result,
  // `v2` means the second argument, not a version number.
  auto result = manager_->compare_versions(node.active_version_id, edited.active_version_id);
  EXPECT_EQ(result["diff"]["system_changed"], true);
  EXPECT_EQ(result["diff"]["user_changed"], false);
  EXPECT_EQ(result["v2"]["system_prompt"], "s2");
  try {
    // One missing side is enough to refuse the comparison.
    manager_->compare_versions(node.active_version_id, "nope");
    FAIL();
  } catch (const VersionNotFoundError& error) {
    EXPECT_STREQ(error.what(), "版本不存在");
  }
}

TEST(LegacyFormatTest, ReplacesSingleBraceFieldsAndLeavesTheRest) {
  const nlohmann::ordered_json variables = {{"name", "林"}, {"count", 3}, {"flag", true}};
  struct Row {
    std::string text;
    std::string expected;
  };
  // An unknown name leaves only its own field standing. A text with an unbalanced brace or a
  // positional, empty, attribute or width field comes back whole, so in `位置 {0} {name}` even the
  // known name is not replaced. Otherwise doubled braces shrink to one, a boolean prints as
  // `True`, and `!r` adds quotes.
  const std::vector<Row> rows = {
      {"你好 {name}", "你好 林"},
      {"{count} 章 {flag}", "3 章 True"},
      {"{missing} 留着", "{missing} 留着"},
      {"{{literal}} {name}", "{literal} 林"},
      {"不平衡 {name", "不平衡 {name"},
      {"单个 } 括号", "单个 } 括号"},
      {"位置 {0} {name}", "位置 {0} {name}"},
      {"空 {} {name}", "空 {} {name}"},
      {"属性 {name.x}", "属性 {name.x}"},
      {"格式 {count:>4}", "格式 {count:>4}"},
      {"转换 {name!r}", "转换 '林'"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(legacy_format(row.text, variables), row.expected);
  }
}

}  // namespace
