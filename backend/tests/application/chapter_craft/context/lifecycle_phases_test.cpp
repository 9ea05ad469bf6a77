// The sandglass over a real prompt library and a real story-node store: the
// book's estimated length, the phase bounds, the directive text, and the
// allocation that carries it.

#include "application/chapter_craft/services/context/lifecycle_phases.h"

#include <gtest/gtest.h>

#include "application/chapter_craft/services/context/context_budget_allocator.h"
#include "domain/structure/story_node.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/prompts/prompt_library_fixture.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace {

using namespace vellumor::application::chapter_craft;
using vellumor::domain::NodeType;
using vellumor::domain::StoryNode;
using vellumor::domain::StoryPhase;
namespace prompts = vellumor::infrastructure::prompts;

// Joins the two stores a directive depends on: prompt nodes, added to a template through the
// library's manager, and story nodes, which decide the book's estimated length. Tests fill either
// one and then call directive(), which reads both. With neither filled, built-in values apply.
class LifecycleTest : public PromptLibraryTest {
 protected:
  void SetUp() override {
    PromptLibraryTest::SetUp();
    // Nodes added later hang on this template, so its id is kept for the whole test.
    template_id_ = manager_->create_template("作者").id;
    // The last argument returns 1000.0 on every call, so nothing the registry works out from it
    // can change while a test runs.
    registry_ = std::make_unique<prompts::PromptRegistry>(manager_.get(), nullptr, 300,
                                                          [] { return 1000.0; });
    nodes_ = std::make_shared<vellumor::persistence::SqliteStoryNodeRepository>(*db_);
    // Allows direct writes for the rest of this function only; add_node opens its own when it
    // saves.
    vellumor::persistence::SqliteWritesBypass direct;
    db_->execute("INSERT INTO novels (id, title) VALUES ('n1', '书')");
  }

  // The life-cycle node with `data` as its underscore entries.
  void add_phase_node(const OrderedJson& data, const std::string& key = kLifecyclePhaseNode) {
    // Each top-level entry of data becomes one variable of the node. A value may be a plain
    // string, as for _finale_extra, or a whole object, as for _directives.
    prompts::NewNodeFields fields;
    for (const auto& [name, value] : data.items())
      fields.variables.push_back({{"name", name}, {"value", value}});
    manager_->create_node(template_id_, key, key, "数据节点", "", fields);
  }
  // The keys are in upper case because lower-case ones yield no directive, as a test below shows.
  void add_standard_node() {
    add_phase_node({{"_directives",
                     {{"OPENING", "开局指令"},
                      {"DEVELOPMENT", "发展指令"},
                      {"CONVERGENCE", "收敛指令"},
                      {"FINALE", "终局指令"}}}});
  }

  // Leaving out both optional values gives a node that adds nothing but its type and number to the
  // estimate.
  void add_node(NodeType type, int number, std::optional<int> chapter_end = std::nullopt,
                std::optional<int> suggested = std::nullopt) {
    StoryNode node("node-" + std::to_string(next_id_), "n1", type, number, "节点", next_id_);
    // Raised for each node, so that two nodes of the same type and number still get different ids
    // and neither overwrites the other.
    ++next_id_;
    node.chapter_end = chapter_end;
    node.suggested_chapter_count = suggested;
    vellumor::persistence::SqliteWritesBypass direct;
    nodes_->save(node);
  }

  // Runs the whole path from stores to text. The request holds raw pointers, which stay valid
  // because the fixture owns both objects for longer than the call.
  std::string directive(int chapter, const std::string& key = kLifecyclePhaseNode) {
    LifecycleDirectiveRequest request;
    request.story_nodes = nodes_.get();
    request.novel_id = "n1";
    request.chapter_number = chapter;
    request.registry = registry_.get();
    request.node_key = key;
    return build_lifecycle_directive(request);
  }

  std::string template_id_;
  int next_id_ = 1;
  std::unique_ptr<prompts::PromptRegistry> registry_;
  std::shared_ptr<vellumor::persistence::SqliteStoryNodeRepository> nodes_;
};

// Nodes are added step by step and the last check sees them all. No store and an empty store both
// give 100. One chapter numbered 40 gives 50; part suggestions of 80 and 120 then give their sum,
// 200; once parts carry end chapters, the furthest end, 240, decides.
TEST_F(LifecycleTest, TotalComesFromPartsSuggestionsOrChapters) {
  EXPECT_EQ(estimate_total_chapters(nullptr, "n1"), 100);
  EXPECT_EQ(estimate_total_chapters(nodes_.get(), "n1"), 100);
  add_node(NodeType::kChapter, 40);
  EXPECT_EQ(estimate_total_chapters(nodes_.get(), "n1"), 50);  // max(48, 50)
  add_node(NodeType::kPart, 1, std::nullopt, 80);
  add_node(NodeType::kPart, 2, std::nullopt, 120);
  EXPECT_EQ(estimate_total_chapters(nodes_.get(), "n1"), 200);
  add_node(NodeType::kPart, 3, 120);
  add_node(NodeType::kPart, 4, 240);
  EXPECT_EQ(estimate_total_chapters(nodes_.get(), "n1"), 240);
}

// Each bound is the first value of the next phase: 0.2499 is still opening, 0.25 is development. A
// book that runs past its estimate, as at 1.03, stays in the finale.
TEST_F(LifecycleTest, PhaseBoundsBelongToTheNextPhase) {
  const auto& bounds = default_phase_thresholds();
  const std::pair<double, StoryPhase> kRows[] = {
      {0.0, StoryPhase::kOpening},      {0.2499, StoryPhase::kOpening},
      {0.25, StoryPhase::kDevelopment}, {0.3, StoryPhase::kDevelopment},
      {0.75, StoryPhase::kConvergence}, {0.9, StoryPhase::kFinale},
      {1.03, StoryPhase::kFinale},
  };
  for (const auto& [progress, phase] : kRows) {
    SCOPED_TRACE(progress);
    EXPECT_EQ(classify_phase(progress, bounds), phase);
  }
}

TEST_F(LifecycleTest, ConfiguredBoundsOutsideTheScaleAreRefused) {
  // Each value is judged alone: 0.1 is taken, 2.0 lies beyond the scale and leaves the default
  // 0.9, and development, not mentioned, keeps 0.75.
  add_phase_node({{"_phase_thresholds", {{"opening", 0.1}, {"convergence", 2.0}}}});
  const auto bounds = load_phase_thresholds(registry_.get());
  EXPECT_DOUBLE_EQ(bounds.at("opening"), 0.1);
  EXPECT_DOUBLE_EQ(bounds.at("convergence"), 0.9);
  EXPECT_DOUBLE_EQ(bounds.at("development"), 0.75);
}

TEST_F(LifecycleTest, LowerCaseDirectiveKeysGiveNoDirective) {
  add_phase_node({{"_directives", {{"opening", "开局"}, {"finale", "终局"}}}});
  EXPECT_TRUE(get_phase_directives(registry_.get()).empty());
  // rfind with position 0 tests for a prefix. The text opens with the separator, so the directive
  // is empty while the progress lines still follow.
  EXPECT_EQ(directive(1).rfind("\n\n——\n", 0), 0u);
}

// No story nodes are stored, so the total is 100 and percent equals chapter. At 95 the finale has
// 5 left and at 80 convergence has 20 left; at 30 development shows no count of chapters left.
TEST_F(LifecycleTest, DirectiveTextNamesProgressPhaseAndChaptersLeft) {
  add_standard_node();
  EXPECT_EQ(directive(95),
            "终局指令\n\n——\n全局进度：第 95 章 / 约 100 章 (95%)\n当前阶段：finale\n剩余约 5 "
            "章，这是最后的冲刺。\n");
  EXPECT_EQ(directive(80),
            "收敛指令\n\n——\n全局进度：第 80 章 / 约 100 章 (80%)\n当前阶段：convergence\n剩余约 "
            "20 章完成收束，时间紧迫。\n");
  EXPECT_EQ(directive(30),
            "发展指令\n\n——\n全局进度：第 30 章 / 约 100 章 (30%)\n当前阶段：development\n");
  // The remainder is not held at zero: chapter 103 of 100 gives -3.
  EXPECT_NE(directive(103).find("剩余约 -3 章，这是最后的冲刺。"), std::string::npos);
}

// An author-edited extra line with a stray brace once made every allocation
// fail, so that no chapter could be written; the built-in line stands in.
TEST_F(LifecycleTest, UnformattableExtraLineFallsBackToTheBuiltInLine) {
  // The finale line mixes a valid {remaining} with the unknown {oops}, and the whole line is then
  // replaced. The convergence line is sound: its doubled braces print as single ones and 100 - 80
  // fills in 20. One bad line does not affect the other.
  add_phase_node({{"_directives", {{"FINALE", "终局"}}},
                  {"_finale_extra", "还剩 {remaining} 章 {oops}\n"},
                  {"_convergence_extra", "{{收束}} 余 {remaining} 章\n"}});
  EXPECT_NE(directive(95).find("剩余约 5 章，这是最后的冲刺。\n"), std::string::npos);
  EXPECT_NE(directive(80).find("{收束} 余 20 章\n"), std::string::npos);
  // The formatter itself throws on a lone brace, so the fallback has to happen in its caller.
  EXPECT_THROW(format_remaining_template("}", 1), std::invalid_argument);
  EXPECT_THROW(format_remaining_template("{", 1), std::invalid_argument);
}

TEST_F(LifecycleTest, AllocationRecordsProgressAndLeadsWithTheDirective) {
  add_standard_node();
  // The part ends at chapter 240, so chapter 30 gives 30 / 240 = 0.125, below the opening bound of
  // 0.25. The text shows it as 12%.
  add_node(NodeType::kPart, 1, 240);
  ContextBudgetCollaborators parts;
  parts.story_nodes = nodes_;
  parts.registry = registry_.get();
  parts.anti_ai_protocol = [] { return std::string("协议正文"); };
  const ContextBudgetAllocator allocator(parts);
  const BudgetAllocation allocation = allocator.allocate("n1", 30, "大纲");
  EXPECT_EQ(allocation.total_chapters, 240);
  EXPECT_DOUBLE_EQ(allocation.progress, 0.125);
  EXPECT_EQ(allocation.phase, StoryPhase::kOpening);
  EXPECT_EQ(allocation.slots.size(), 23u);  // the four conditional slots stay out when empty
  // The directive must be the very start of the context, ahead of the protocol and the rest.
  const std::string text = allocation.get_final_context();
  EXPECT_EQ(text.rfind("\n=== ⏳生命周期行为准则(SANDGLASS) ===\n开局指令\n\n——\n全局进度：第 30 章 "
                       "/ 约 240 章 (12%)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\n=== ANTI-AI 行为协议(ANTI_AI_PROTOCOL) ===\n协议正文"), std::string::npos);
  // With these few inputs the total is made up of the first two tiers alone.
  EXPECT_EQ(allocation.used_tokens, allocation.t0_reserved + allocation.t1_allocated);
}

}  // namespace
