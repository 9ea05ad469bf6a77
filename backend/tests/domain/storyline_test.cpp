/*
 * Tests storylines at two levels: the object itself, whose milestones have to be completed in
 * order, and the manager, which loads a storyline from a repository, changes it and saves it. A
 * repository held in memory stands behind the manager and counts saves, so the tests can tell that
 * a refused change is not written. The allowed merge types of a confluence point are checked as
 * well.
 */
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "domain/invalid_argument_text.h"
#include "domain/storyline/storyline_manager.h"

namespace vellumor::domain {
namespace {

// Orders 0, 1 and 2 with none completed. The first milestone alone has prerequisites and triggers,
// which the context test later expects in the text.
Storyline three_steps() {
  Storyline storyline("s1", NovelId("n1"), StorylineType::kRevenge, StorylineStatus::kActive, 1,
                      30);
  storyline.add_milestone(
      StorylineMilestone(0, "灭门", "家族被灭", 1, 3, {"主角离家"}, {"大火", "密信"}));
  storyline.add_milestone(StorylineMilestone(1, "拜师", "入山门", 4, 8));
  storyline.add_milestone(StorylineMilestone(2, "复仇", "手刃仇人", 20, 30));
  return storyline;
}

TEST(StorylineTest, MilestoneChecksAndOrderedCompletion) {
  EXPECT_EQ(error_of([] { StorylineMilestone(-1, "", "", 1, 1); }),
            "里程碑的顺序不能是负数，请填写 0 或更大的顺序");
  EXPECT_EQ(error_of([] { StorylineMilestone(0, "", "", 0, 1); }),
            "里程碑的章节号须从第 1 章起，请填写不小于 1 的章节号");
  EXPECT_EQ(error_of([] { StorylineMilestone(0, "", "", 5, 4); }),
            "里程碑的结束章节不能早于开始章节，请调整章节范围");

  Storyline storyline = three_steps();
  EXPECT_EQ(error_of([&] { storyline.complete_milestone(1); }),
            "里程碑 1 还不能完成：请先完成里程碑 0");
  EXPECT_EQ(error_of([&] { storyline.complete_milestone(7); }),
            "没有顺序为 7 的里程碑，请刷新故事线后再试");
  // The two refused calls have not moved the index.
  EXPECT_EQ(storyline.current_milestone_index, 0);
  for (int order : {0, 1, 2}) storyline.complete_milestone(order);
  // One past the last order, which is why no current milestone is found; completing order 2 a
  // second time is refused.
  EXPECT_EQ(storyline.current_milestone_index, 3);
  EXPECT_TRUE(storyline.get_pending_milestones().empty());
  EXPECT_FALSE(storyline.get_current_milestone());
  EXPECT_NE(error_of([&] { storyline.complete_milestone(2); }), "accepted");
}

TEST(ConfluencePointTest, OnlyTheThreeMergeTypesBuild) {
  for (const char* type : {"absorb", "reveal", "intersect"}) {
    EXPECT_NO_THROW(ConfluencePoint("c", "n1", "a", "b", 9, type, "")) << type;
  }
  // The storyline graph names its merge points "convergence", but a confluence point does not
  // accept that word.
  EXPECT_EQ(error_of([] { ConfluencePoint("c", "n1", "a", "b", 9, "convergence", ""); }),
            "汇合方式“convergence”无效，只能是 intersect（交汇）、absorb（并入）或 "
            "reveal（揭示），请重新选择");
}

class MapRepository : public StorylineRepository {
 public:
  void save(const Storyline& storyline) override {
    // emplace leaves an existing key alone, so without the erase a second save would keep the old
    // storyline.
    stored.erase(storyline.id());
    stored.emplace(storyline.id(), storyline);
    ++saves;
  }
  std::optional<Storyline> get_by_id(std::string_view id) override {
    const auto it = stored.find(std::string(id));
    // Hands out a copy, so a change made by the manager reaches the map only through save.
    return it == stored.end() ? std::nullopt : std::optional<Storyline>(it->second);
  }
  // Returns nothing whatever is stored; a test that depends on listing by novel needs a real
  // lookup here.
  std::vector<Storyline> get_by_novel_id(const NovelId&) override { return {}; }
  void delete_(std::string_view id) override { stored.erase(std::string(id)); }

  std::map<std::string, Storyline> stored;
  int saves = 0;
};

TEST(StorylineManagerTest, CreatesCompletesAndRendersContext) {
  MapRepository repository;
  // The manager works on this same repository, as it later finds "s1", saved after its
  // construction. The repository therefore has to outlive it.
  StorylineManager manager(repository);
  const Storyline created = manager.create_storyline(NovelId("n1"), StorylineType::kMystery, 3, 40);
  EXPECT_EQ(created.status, StorylineStatus::kActive);
  EXPECT_EQ(created.role, StorylineRole::kMain);
  EXPECT_EQ(created.chapter_weight, 1.0);
  EXPECT_EQ(created.id().size(), 36u);
  // A new storyline has no milestones, so the context ends with a fixed sentence in place of the
  // milestone block.
  EXPECT_EQ(
      manager.get_storyline_context(created.id()),
      "Storyline Type: mystery\nStatus: active\nEstimated Chapters: 3-40\n\nNo current milestone");

  repository.save(three_steps());
  EXPECT_EQ(
      manager.get_storyline_context("s1"),
      "Storyline Type: revenge\nStatus: active\nEstimated Chapters: 1-30\n\nCurrent Milestone: "
      "灭门\n"
      "Description: 家族被灭\nTarget Chapters: 1-3\nPrerequisites: 主角离家\nTriggers: 大火, 密信");
  manager.complete_milestone("s1", 0);
  EXPECT_EQ(manager.get_pending_milestones("s1").size(), 2u);

  // Taken after the successful changes, so that both refused calls below, an unknown id and
  // milestone 2 while 1 is still open, must leave the count as it is.
  const int saves = repository.saves;
  EXPECT_EQ(error_of([&] { manager.complete_milestone("nope", 0); }),
            "故事线“nope”不存在，请刷新故事线列表后再试");
  EXPECT_NE(error_of([&] { manager.complete_milestone("s1", 2); }), "accepted");
  EXPECT_EQ(repository.saves, saves);
}

}  // namespace
}  // namespace vellumor::domain
