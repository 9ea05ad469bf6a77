/*
 * Confirms nested part, volume and act JSON into stored nodes, mostly twice over the same novel,
 * to see what a repeated confirmation keeps, moves, deletes or refuses. Nested positions become
 * book-wide ids, and the second confirmation finds existing nodes through them. A chapter is added
 * between two confirmations, because its parent act must exist first and it is what turns a
 * dropped act into a conflict. The last tests cover storing a model result and the placeholder
 * used when that result has no usable structure.
 */
#include <gtest/gtest.h>

#include <string>

#include "application/planning/macro_merge_engine.h"
#include "application/planning/macro_structure.h"
#include "application/planning/planning_fixture.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

class MacroConfirmTest : public PlanningTest {};

TEST_F(MacroConfirmTest, SafeMergeFlattensIntoBookWideIdsAndUpdatesInPlace) {
  auto service = planning();
  // The arguments are parts, volumes per part and acts per volume: 2 parts, 4 volumes and 12 acts
  // make the 18 nodes expected below.
  Json structure = grid(2, 2, 3);
  const Json result = service.confirm_macro_plan_safe("n1", structure);
  EXPECT_EQ(result["summary"]["status"], "GREEN");
  EXPECT_EQ(result["summary"]["message"], "覆盖空框架。新增 18 个节点，删除 0 个空节点。");
  const auto nodes = nodes_->get_by_novel("n1");
  ASSERT_EQ(nodes.size(), 18u);
  // Nodes come back in reading order, each parent before its children. Part 1 is at 0, its volumes
  // at 1 and 5 with three acts after each, so part 2 starts at 9 and its first volume at 10.
  EXPECT_EQ(nodes[0].id, "part-n1-1");
  EXPECT_EQ(nodes[1].id, "volume-n1-1");
  EXPECT_EQ(nodes[5].id, "volume-n1-2");
  EXPECT_EQ(nodes[9].id, "part-n1-2");
  EXPECT_EQ(nodes[10].id, "volume-n1-3");
  EXPECT_EQ(nodes[17].id, "act-n1-12");
  EXPECT_EQ(nodes[17].order_index, 17);
  EXPECT_EQ(nodes[17].parent_id, "volume-n1-4");
  // The first volume of the second part keeps its own title, book-wide number 3.
  EXPECT_EQ(nodes[10].title, "卷2-1");
  EXPECT_EQ(nodes[10].number, 3);
  // The caller's own JSON carries the book-wide number after the call, not just the stored node.
  EXPECT_EQ(structure[1]["volumes"][0]["number"], 3);

  // Same grid with a suffix on the titles. All 18 ids match, so every node is updated and none is
  // created or deleted.
  Json renamed = grid(2, 2, 3, "·改");
  const Json again = service.confirm_macro_plan_safe("n1", renamed);
  EXPECT_EQ(again["summary"], Json({{"status", "GREEN"},
                                    {"message", "覆盖空框架。新增 0 个节点，删除 0 个空节点。"},
                                    {"creates", 0},
                                    {"updates", 18},
                                    {"deletes", 0}}));
  EXPECT_EQ(nodes_->get_by_id("act-n1-12")->title, "幕2-2-3·改");
  EXPECT_EQ(nodes_->get_by_novel("n1").size(), 18u);
}

// The count a skeleton shows for an act is the one act planning makes: the
// confirmed act keeps it, a second confirmation updates it in place.
TEST_F(MacroConfirmTest, AnActKeepsTheChapterCountItsSkeletonShowed) {
  auto service = planning();
  // An act confirmed without any count: act planning falls back to the engine's own number.
  add_novel("n2");
  Json bare = grid(1, 1, 1);
  service.confirm_macro_plan_safe("n2", bare);
  // Taken from the service rather than written as a number, so the last row below holds whatever
  // the default is.
  const int engine_default = service.resolve_act_planning_chapter_count("act-n2-1");
  struct Row {
    const char* name;
    Json fields;
    int planned;  // what act planning makes; 0: the engine's own default
  };
  // The estimate comes before the suggestion, but only when it is a usable count: 0 is passed over
  // and gives 3. Text and 2.5 are no whole numbers, so the last row yields no count.
  const Row rows[] = {
      {"the skeleton's estimate", {{"estimated_chapters", 4}}, 4},
      {"the model's suggestion", {{"suggested_chapter_count", 5}}, 5},
      {"an estimate of 0 leaves the suggestion",
       {{"estimated_chapters", 0}, {"suggested_chapter_count", 3}},
       3},
      {"no whole count", {{"estimated_chapters", "六"}, {"suggested_chapter_count", 2.5}}, 0},
  };
  Json structure = grid(1, 1, 4);
  for (std::size_t index = 0; index < std::size(rows); ++index) {
    structure[0]["volumes"][0]["acts"][index].update(rows[index].fields);
    // Checks the reading of the count on the raw act before anything is stored; value_or(0) turns
    // a missing count into the table's 0.
    EXPECT_EQ(act_chapter_count(structure[0]["volumes"][0]["acts"][index]).value_or(0),
              rows[index].planned)
        << rows[index].name;
  }
  service.confirm_macro_plan_safe("n1", structure);
  for (std::size_t index = 0; index < std::size(rows); ++index) {
    SCOPED_TRACE(rows[index].name);
    // With one part and one volume, the position in the list plus one is the book-wide act number.
    const std::string act = "act-n1-" + std::to_string(index + 1);
    EXPECT_EQ(service.resolve_act_planning_chapter_count(act),
              rows[index].planned ? rows[index].planned : engine_default);
  }
  Json again = grid(1, 1, 4);
  // Act 1 was stored with 4, so a 7 afterwards shows that a repeated confirmation replaces the
  // count.
  again[0]["volumes"][0]["acts"][0]["estimated_chapters"] = 7;
  service.confirm_macro_plan_safe("n1", again);
  EXPECT_EQ(service.resolve_act_planning_chapter_count("act-n1-1"), 7);
}

TEST_F(MacroConfirmTest, DroppingAnActWithChaptersIsRefusedAndWritesNothing) {
  auto service = planning();
  Json structure = grid(1, 1, 3);
  service.confirm_macro_plan_safe("n1", structure);
  // Even an unwritten chapter node makes its act a carrier.
  add_chapter("act-n1-3", 1, std::nullopt);
  // Two acts instead of three leaves act-n1-3 out, the one that holds the chapter. The suffix
  // marks the titles this refused attempt would write.
  Json shorter = grid(1, 1, 2, "·新");
  try {
    service.confirm_macro_plan_safe("n1", shorter);
    FAIL() << "merge went through";
  } catch (const MergeConflictException& error) {
    EXPECT_STREQ(error.what(), "重构导致部分已有正文的章节孤立");
    ASSERT_EQ(error.conflicts().size(), 1u);
    EXPECT_EQ(error.conflicts()[0].node_id, "act-n1-3");
  }
  // Act 1 is in both structures and would have been renamed. Its old title shows that the conflict
  // is raised before any update is written.
  EXPECT_EQ(nodes_->get_by_id("act-n1-1")->title, "幕1-1-1");
  // Without the chapter the empty act is pruned.
  nodes_->delete_("chapter-n1-chapter-1");
  // The same structure that was refused now goes through, with act-n1-3 as its one delete.
  EXPECT_EQ(service.confirm_macro_plan_safe("n1", shorter)["summary"]["deletes"], 1);
  EXPECT_FALSE(nodes_->get_by_id("act-n1-3"));
}

TEST_F(MacroConfirmTest, RegriddedActsMoveToTheirNewVolume) {
  // Fault: kept acts kept their old parent (2×3 → 2×4 left act-4 under
  // volume 2), and a kept act under a dropped volume was deleted with it.
  auto service = planning();
  // Acts 1 to 3 lie in volume 1 and acts 4 to 6 in volume 2.
  Json two_by_three = grid(1, 2, 3);
  service.confirm_macro_plan_safe("n1", two_by_three);
  add_chapter("act-n1-4", 1);
  Json two_by_four = grid(1, 2, 4);
  service.confirm_macro_plan_safe("n1", two_by_four);
  // With four acts per volume, act 4 is the last of volume 1 and act 5 the first of volume 2. The
  // id stays and only the parent changes, so the chapter under act 4 stays attached.
  EXPECT_EQ(nodes_->get_by_id("act-n1-4")->parent_id, "volume-n1-1");
  EXPECT_EQ(nodes_->get_by_id("act-n1-5")->parent_id, "volume-n1-2");
  EXPECT_EQ(nodes_->get_children("act-n1-4").size(), 1u);

  // Now acts 3 and 4 are in volume 2 and acts 5 and 6 in volume 3. Acts 7 and 8 hold no chapter
  // and may go.
  Json three_by_two = grid(1, 3, 2);
  service.confirm_macro_plan_safe("n1", three_by_two);
  // Volume 3 disappears while its acts 5 and 6 live on under volume 2. They must be moved before
  // the volume is removed, or they would go with it.
  Json two_by_three_again = grid(1, 2, 3);
  service.confirm_macro_plan_safe("n1", two_by_three_again);
  // Each entry reads id>parent, so this pins both the order of the nodes and where each one hangs.
  EXPECT_EQ(macro_shape(),
            "part-n1-1>,volume-n1-1>part-n1-1,act-n1-1>volume-n1-1,act-n1-2>volume-n1-1,act-n1-3>"
            "volume-n1-1,"
            "volume-n1-2>part-n1-1,act-n1-4>volume-n1-2,act-n1-5>volume-n1-2,act-n1-6>volume-n1-2");
  EXPECT_EQ(nodes_->get_children("act-n1-4").size(), 1u);
}

TEST_F(MacroConfirmTest, FallbackNeverAddsASecondSetOverAnExistingTree) {
  // Fault: any failure of the safe merge, a conflict included, fell back to
  // the older confirmation, which added a second full set of nodes.
  auto service = planning();
  Json structure = grid(1, 1, 2);
  service.persist_macro_structure_with_fallback("n1", structure);
  add_chapter("act-n1-2", 1);
  Json shorter = grid(1, 1, 1);
  // A conflict has to reach the caller unchanged, as the user's chapters are at stake.
  EXPECT_THROW(service.persist_macro_structure_with_fallback("n1", shorter),
               MergeConflictException);
  // One part, one volume and two acts: the tree of the first call and nothing added.
  EXPECT_EQ(service.count_macro_structure_nodes("n1"), 4);
  // A structure node without a title fails the merge; over an existing tree
  // the failure is raised instead of falling back.
  Json untitled = grid(1, 1, 2);
  untitled[0]["volumes"][0]["acts"][1].erase("title");
  EXPECT_THROW(service.persist_macro_structure_with_fallback("n1", untitled), MacroStructureError);
  EXPECT_EQ(service.count_macro_structure_nodes("n1"), 4);
}

TEST_F(MacroConfirmTest, StoringAGenerationResult) {
  auto service = planning();
  // A part with a title but no volumes: the result claims success, yet nothing in it can be
  // planned.
  const Json no_volumes = {{"success", true}, {"structure", {{{"title", "部"}}}}};
  try {
    service.apply_macro_plan_from_llm_result(no_volumes, "n1", 100);
    FAIL() << "stored a structure without volumes";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(
        error.what(),
        "宏观规划未返回有效结构（模型的回答里没有可用的部、卷、幕，请重试或换用其他模型）");
  }
  EXPECT_EQ(service.count_macro_structure_nodes("n1"), 0);

  // The fourth argument allows the placeholder, so the result refused above is now replaced by
  // one.
  const Json placeholder = service.apply_macro_plan_from_llm_result(no_volumes, "n1", 100, true);
  EXPECT_EQ(placeholder["used_minimal_placeholder"], true);
  // Two parts, three volumes in each and four acts in each volume, 32 nodes in all.
  EXPECT_EQ(placeholder["created_nodes"], 2 + 6 + 24);
  EXPECT_EQ(placeholder["message"], "已同步 32 个结构节点");
  // Ids count through the book but placeholder titles count within the volume: act 5 is the first
  // act of volume 2.
  EXPECT_EQ(nodes_->get_by_id("act-n1-5")->title, "第1幕 · 开端 · 世界建立");

  const Json valid = {{"success", true}, {"structure", grid(1, 1, 1)}};
  const Json stored = service.apply_macro_plan_from_llm_result(valid, "n1", 100);
  // Counts the nodes of the stored structure. The placeholder's 32 nodes were already there, and
  // the number does not include them.
  EXPECT_EQ(stored["created_nodes"], 3);
  EXPECT_EQ(stored["used_minimal_placeholder"], false);
}

TEST(MinimalStructureTest, PlaceholderIsSizedByTheTarget) {
  const Json hundred = build_minimal_macro_structure(100);
  ASSERT_EQ(hundred.size(), 2u);
  ASSERT_EQ(hundred[0]["volumes"].size(), 3u);
  // The ASSERT checks on sizes come before the indexing, since reading past the end of a const
  // JSON array is undefined.
  ASSERT_EQ(hundred[1]["volumes"][2]["acts"].size(), 4u);
  EXPECT_EQ(hundred[1]["volumes"][2]["acts"][3]["title"], "第4幕 · 高潮 · 终极对决");
  EXPECT_EQ(hundred[1]["volumes"][2]["acts"][3]["description"], "第2部-第3卷-第4幕叙事单元");
  EXPECT_EQ(hundred[1]["volumes"][2]["acts"][3]["suggested_chapter_count"], 6);
  EXPECT_EQ(hundred[0]["description"], kMinimalPlaceholderDescription);
  // A target of 0 still gives a part with volumes and acts, so the result is never an empty
  // structure.
  const Json zero = build_minimal_macro_structure(0);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0]["volumes"][0]["acts"].size(), 3u);
  EXPECT_EQ(zero[0]["volumes"][0]["acts"][0]["suggested_chapter_count"], 10);
}

}  // namespace
}  // namespace vellumor::application
