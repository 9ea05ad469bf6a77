/*
 * Checks the comparison of an old and a new node tree, working on JSON maps alone with no storage.
 * Both lists go into MacroMergeEngine, and execute_diff returns a plan of creates, updates,
 * deletes and conflicts with a summary. Nodes are matched by id, and an old node with a chapter
 * somewhere beneath it becomes a conflict instead of a delete when the new tree drops it. The
 * helpers turn each list into comma-separated ids, so one string comparison covers both content
 * and order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "application/planning/macro_merge_engine.h"

using namespace vellumor::application;
using nlohmann::ordered_json;

namespace {

// A null parent becomes JSON null rather than an empty string. The number is the order plus one,
// and the default title contains the id, so messages that quote a title show which node they mean.
ordered_json node(const std::string& id, const std::string& type, const char* parent, int order,
                  const std::string& title = "") {
  return {{"id", id},
          {"novel_id", "n1"},
          {"parent_id", parent == nullptr ? ordered_json(nullptr) : ordered_json(parent)},
          {"node_type", type},
          {"number", order + 1},
          {"title", title.empty() ? "标题" + id : title},
          {"description", nullptr},
          {"order_index", order}};
}

std::string ids(const std::vector<ordered_json>& maps) {
  std::string out;
  for (const auto& map : maps) out += (out.empty() ? "" : ",") + map["id"].get<std::string>();
  return out;
}

// Deletes are plain ids rather than maps, so they need their own joiner.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) out += (out.empty() ? "" : ",") + value;
  return out;
}

// The old tree: part p1 > volume v1 > acts a1, a2; chapter c1 under a1 when
// `with_chapter`.
std::vector<ordered_json> old_tree(bool with_chapter) {
  // Act a2 is empty in both variants, which gives the tests a node that may always be pruned.
  std::vector<ordered_json> nodes = {node("p1", "part", nullptr, 0), node("v1", "volume", "p1", 1),
                                     node("a1", "act", "v1", 2), node("a2", "act", "v1", 3)};
  if (with_chapter) nodes.push_back(node("c1", "chapter", "a1", 4));
  return nodes;
}

TEST(MacroMergeEngineTest, StatusFollowsChaptersAndConflicts) {
  // GREEN is a tree without chapters, YELLOW one whose chapters all keep their ancestors, RED one
  // that loses such an ancestor. In the last row v1 and a1 lead to c1, so they are missing from
  // the deletes and only a2 is listed.
  const struct {
    const char* name;
    bool with_chapter;
    std::vector<ordered_json> new_nodes;
    const char* status;
    const char* message;
    const char* creates;
    const char* updates;
    const char* deletes;
  } kRows[] = {
      {"empty frame replaced",
       false,
       {node("p1", "part", nullptr, 0, "新部"), node("v2", "volume", "p1", 1)},
       "GREEN",
       "覆盖空框架。新增 1 个节点，删除 3 个空节点。",
       "v2",
       "p1",
       "v1,a1,a2"},
      {"written chapter kept",
       true,
       {node("p1", "part", nullptr, 0), node("v1", "volume", "p1", 1), node("a1", "act", "v1", 2)},
       "YELLOW",
       "安全合并。保留已有正文，更新 3 个节点信息，修剪 1 个多余空节点。",
       "",
       "p1,v1,a1",
       "a2"},
      {"carrier dropped",
       true,
       {node("p1", "part", nullptr, 0)},
       "RED",
       "发现数据冲突，重构被阻断。",
       "",
       "p1",
       "a2"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const MergePlan plan =
        MacroMergeEngine(old_tree(row.with_chapter), row.new_nodes).execute_diff();
    EXPECT_EQ(plan.summary["status"], row.status);
    EXPECT_EQ(plan.summary["message"], row.message);
    EXPECT_EQ(ids(plan.creates), row.creates);
    EXPECT_EQ(ids(plan.updates), row.updates);
    // Even the RED plan lists updates and deletes, so a caller must look at the conflicts before
    // applying any of it.
    EXPECT_EQ(joined(plan.deletes), row.deletes);
  }
}

TEST(MacroMergeEngineTest, ConflictsNameEveryDroppedCarrier) {
  const MergePlan plan =
      MacroMergeEngine(old_tree(/*with_chapter=*/true), {node("p9", "part", nullptr, 0)})
          .execute_diff();
  // Stops here if there is no conflict, as the checks below index into the list.
  ASSERT_TRUE(plan.has_fatal_conflict());
  std::string names;
  for (const MergeConflict& conflict : plan.conflicts)
    names += conflict.node_id + ":" + conflict.node_type + ";";
  // Chapter c1 hangs under a1, a1 under v1 and v1 under p1. All three are absent from the new
  // tree, and they are named in the order of the old one.
  EXPECT_EQ(names, "p1:part;v1:volume;a1:act;");
  // The quoted title is the old node's, since the new tree has no entry for it.
  EXPECT_EQ(plan.conflicts[2].reason, "新结构删除了包含已有正文章节的节点 [标题a1]");
  EXPECT_EQ(plan.summary["conflicts"].size(), 3u);
  // The empty act is still a plain delete; the chapter node is never touched.
  EXPECT_EQ(joined(plan.deletes), "a2");
}

TEST(MacroMergeEngineTest, UpdatesCarryTheNewPlaceOfAKeptNode) {
  // Fault: updates used to carry only title, description and order, so a
  // re-gridded act kept its old volume.
  std::vector<ordered_json> old_nodes = {node("p1", "part", nullptr, 0),
                                         node("v1", "volume", "p1", 1), node("a1", "act", "v1", 2),
                                         node("v2", "volume", "p1", 3), node("a2", "act", "v2", 4)};
  // Act a2 moves from v2 to v1 and v2 is left out, so one diff holds both a kept child and its
  // dropped parent.
  std::vector<ordered_json> new_nodes = {node("p1", "part", nullptr, 0),
                                         node("v1", "volume", "p1", 1), node("a1", "act", "v1", 2),
                                         node("a2", "act", "v1", 3)};
  const MergePlan plan = MacroMergeEngine(old_nodes, new_nodes).execute_diff();
  ASSERT_EQ(ids(plan.updates), "p1,v1,a1,a2");
  EXPECT_EQ(plan.updates[3]["parent_id"], "v1");
  // The new order 3 gives number 4; the old node had order 4 and number 5, so the value can only
  // come from the new tree.
  EXPECT_EQ(plan.updates[3]["number"], 4);
  // The new node's description is null, and the update carries an empty string in its place.
  EXPECT_EQ(plan.updates[3]["description"], "");
  // Volume v2 was a2's parent in the old tree. Where a delete takes the children along, the
  // updates have to be stored first.
  EXPECT_EQ(joined(plan.deletes), "v2");
}

TEST(MacroMergeEngineTest, ChapterNodesAreKnownInAnyLetterCaseAndNeverDiffed) {
  // Fault: a chapter stored as "CHAPTER" was taken for a structure node, so
  // its act could be pruned from under it and the chapter itself deleted.
  struct Row {
    const char* name;
    std::vector<ordered_json> old_nodes;
    std::vector<ordered_json> new_nodes;
    const char* conflicts;
    const char* creates;
    const char* updates;
    const char* deletes;
  };
  // In the second row c1 is an old chapter, so a new act with that id is left out of every list.
  // In the third, a1 and a2 are each other's parent: the walk up from c1 must stop at a node it
  // has already seen, and both still count as carriers. In the last, a3 is given twice but created
  // once.
  const Row kRows[] = {
      {"upper-case chapter keeps its act",
       {node("p1", "part", nullptr, 0), node("a1", "act", "p1", 1), node("c1", "CHAPTER", "a1", 2)},
       {node("p2", "part", nullptr, 0)},
       "p1,a1",
       "p2",
       "",
       ""},
      {"a new node with an old chapter's id is neither created nor updated",
       {node("a1", "act", nullptr, 0), node("c1", "chapter", "a1", 1)},
       {node("a1", "act", nullptr, 0), node("c1", "act", "a1", 1)},
       "",
       "",
       "a1",
       ""},
      {"a parent cycle above a chapter still yields a plan",
       {node("a1", "act", "a2", 0), node("a2", "act", "a1", 1), node("c1", "chapter", "a1", 2)},
       {node("p9", "part", nullptr, 0)},
       "a1,a2",
       "p9",
       "",
       ""},
      {"a repeated id counts once, the later map in the earlier place",
       {node("p1", "part", nullptr, 0), node("a1", "act", "p1", 1)},
       {node("a1", "act", "p1", 0, "旧"), node("p1", "part", nullptr, 1),
        node("a1", "act", "p1", 2, "新"), node("a3", "act", "p1", 3), node("a3", "act", "p1", 4)},
       "",
       "a3",
       "p1,a1",
       ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const MergePlan plan = MacroMergeEngine(row.old_nodes, row.new_nodes).execute_diff();
    std::vector<std::string> conflicts;
    // Only the ids are compared here, as the test above already covers the type and the reason.
    for (const MergeConflict& conflict : plan.conflicts) conflicts.push_back(conflict.node_id);
    EXPECT_EQ(joined(conflicts), row.conflicts);
    EXPECT_EQ(ids(plan.creates), row.creates);
    EXPECT_EQ(ids(plan.updates), row.updates);
    EXPECT_EQ(joined(plan.deletes), row.deletes);
  }
  // The table compares ids only and cannot tell which of the two a1 maps won. The update at index
  // 1 is a1, and its title must be the later one.
  const MergePlan repeated =
      MacroMergeEngine(kRows[3].old_nodes, kRows[3].new_nodes).execute_diff();
  EXPECT_EQ(repeated.updates[1]["title"], "新");
}

}  // namespace
