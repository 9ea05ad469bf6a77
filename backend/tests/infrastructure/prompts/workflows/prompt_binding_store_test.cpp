// Workflows and bindings: reading, assembly order, switching, seeding.

#include "infrastructure/prompts/workflows/prompt_binding_store.h"

#include "infrastructure/prompts/prompt_library_fixture.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace {

using namespace vellumor::infrastructure::prompts;

// Holds a store and a registry over the same test library, plus one template with five nodes. Each
// node's system text is "S:" and its user text "U:" plus its own key, so an assembled prompt shows
// which node, and which half of it, every part came from.
class PromptBindingStoreTest : public PromptLibraryTest {
 protected:
  void SetUp() override {
    PromptLibraryTest::SetUp();
    store_ = std::make_unique<PromptBindingStore>(db_.get());
    registry_ = std::make_unique<PromptRegistry>(manager_.get(), nullptr, 300);
    const std::string template_id = manager_->create_template("作者").id;
    for (const char* key :
         {"chapter-generation-main", "anti-ai-behavior-protocol", "anti-ai-character-state-lock",
          "beat-focus-instructions", "bible-all"}) {
      manager_->create_node(template_id, key, key, std::string("S:") + key,
                            std::string("U:") + key);
    }
  }

  std::unique_ptr<PromptBindingStore> store_;
  std::unique_ptr<PromptRegistry> registry_;
};

TEST_F(PromptBindingStoreTest, AssemblesTheBuiltInChapterWorkflowBySlotThenPriority) {
  store_->seed_builtin_workflows();
  auto assembled = *store_->assemble_workflow_prompt("chapter-generation", OrderedJson::object(),
                                                     registry_.get());
  // Parts are joined by one blank line. The beat-focus node has a system text too, but it is
  // absent here: its binding gives only its user half, which is the whole user prompt below.
  EXPECT_EQ(
      assembled["system"],
      "S:anti-ai-character-state-lock\n\nS:chapter-generation-main\n\nS:anti-ai-behavior-protocol");
  EXPECT_EQ(assembled["user"], "U:beat-focus-instructions");
  // An unknown workflow gives an empty optional, so the dereferences in these tests hold only for
  // ids that exist.
  EXPECT_FALSE(store_->assemble_workflow_prompt("absent", OrderedJson::object(), registry_.get()));

  const long long bindings = count("SELECT COUNT(*) FROM prompt_bindings");
  // Seeding again must add no bindings, or each part would be assembled twice.
  store_->seed_builtin_workflows();
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_bindings"), bindings);
  auto workflows = store_->list_workflows();
  // An ASSERT, because the next lines index element 2.
  ASSERT_EQ(workflows.size(), 3u);
  EXPECT_EQ(workflows[2].id, "chapter-audit");
  EXPECT_TRUE(workflows[2].bindings.empty());
}

TEST_F(PromptBindingStoreTest, DisabledBindingsLeaveTheAssemblyButStayListed) {
  store_->create_workflow("custom", "自定义");
  auto main =
      store_->add_binding("custom", "chapter-generation-main", "main", 10, /*is_required=*/true);
  auto extra = store_->add_binding("custom", "bible-all", "user_extra", 5);
  auto off = store_->add_binding("custom", "anti-ai-behavior-protocol", "main", 1);
  EXPECT_TRUE(store_->toggle_binding(off.id, false));
  // An unknown id also answers true, so the result does not prove that a binding changed.
  EXPECT_TRUE(store_->toggle_binding("no-such-id", false));

  auto workflow = *store_->get_workflow("custom");
  EXPECT_EQ(workflow.get_bindings_by_slot("main").size(), 1u);
  // Of three bindings one is off: the ordered view, the slot view and slot_summary count the two
  // enabled ones, while the "bindings" list of to_dict keeps all three.
  EXPECT_EQ(workflow.get_ordered_bindings().size(), 2u);
  auto dict = workflow.to_dict();
  EXPECT_EQ(dict["bindings"].size(), 3u);
  EXPECT_EQ(dict["slot_summary"], (OrderedJson{{"main", 1}, {"user_extra", 1}}));
  auto assembled =
      *store_->assemble_workflow_prompt("custom", OrderedJson::object(), registry_.get());
  EXPECT_EQ(assembled["system"], "S:chapter-generation-main");
  EXPECT_EQ(assembled["user"], "U:bible-all");

  // A required binding refuses removal. Only the extra one goes, so 3 - 1 = 2 stay, the disabled
  // one among them.
  EXPECT_FALSE(store_->remove_binding(main.id));
  EXPECT_TRUE(store_->remove_binding(extra.id));
  EXPECT_EQ(store_->get_workflow("custom")->bindings.size(), 2u);
  EXPECT_THROW(store_->create_workflow("custom", "again"), std::exception);
}

}  // namespace
