// The control plane joined with the real Variable Hub on the same database
// file: what the two processes run.
#include "application/ai/invocation/contracts/chapter_contracts.h"
#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/ai/invocation/invocation_fixture.h"
#include "application/ai/variables/hub_invocation_port.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

using namespace vellumor::domain;
using namespace vellumor::application::invocation;

namespace {

// Joins the invocation gateway to a SQLite-backed Variable Hub. Members are declared in dependency
// order, and C++ destroys them in reverse, so the gateway goes before the commit service,
// assembler, port and repository it holds pointers to. Keep that order when adding members.
class InvocationWithHubTest : public InvocationTest {
 protected:
  // The base SetUp() runs first because the lines below dereference db_ and pass on raw pointers
  // to the base fixture's objects.
  void SetUp() override {
    InvocationTest::SetUp();
    repository_ = std::make_unique<vellumor::persistence::SqliteVariableHubRepository>(*db_);
    port_ = std::make_unique<vellumor::application::HubInvocationPort>(*repository_);
    hub_assembler_ = std::make_unique<LibraryPromptAssembler>(*port_, registry_.get(), &engine_);
    hub_commits_ = std::make_unique<AdoptionCommitService>(
        CommitDependencies{.db = db_.get(),
                           .hub = port_.get(),
                           .prompt_manager = manager_.get(),
                           .registry = registry_.get(),
                           .engine = &engine_,
                           .continuations = &continuations_});
    hub_gateway_ = std::make_unique<AIInvocationGateway>(
        AIInvocationGateway::Collaborators{.definition_service = definition_service_.get(),
                                           .hub = port_.get(),
                                           .prompt_assembler = hub_assembler_.get(),
                                           .llm_service = &mock_,
                                           .commit_service = hub_commits_.get()});
    // The commit service was given a pointer to continuations_, so this registration can follow
    // its construction, but it has to precede the first invoke().
    register_chapter_prose_generation_continuation(continuations_);
  }
  // Copies the base stores and swaps the hub alone, so the contract is published through the same
  // port that the gateway reads.
  ContractStores hub_stores() {
    ContractStores stores = this->stores();
    stores.hub = port_.get();
    return stores;
  }

  std::unique_ptr<vellumor::persistence::SqliteVariableHubRepository> repository_;
  std::unique_ptr<vellumor::application::HubInvocationPort> port_;
  std::unique_ptr<LibraryPromptAssembler> hub_assembler_;
  std::unique_ptr<AdoptionCommitService> hub_commits_;
  std::unique_ptr<AIInvocationGateway> hub_gateway_;
};

TEST_F(InvocationWithHubTest, DirectChapterProseIsWrittenToTheHubAndTheChapter) {
  add_novel("n1");
  ensure_invocation_contract("chapter.generate.prose", "chapter-prose-generation", hub_stores());
  // The repeated call is deliberate: publishing the same contract twice must leave one spec and no
  // additional binding sets, as the two counts below check.
  ensure_invocation_contract("chapter.generate.prose", "chapter-prose-generation", hub_stores());
  EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_variable_binding_sets WHERE node_key = "
                  "'chapter-prose-generation'"),
            2);  // one input and one output set

  // The two context entries become the scope key "novel_id:n1|chapter_number:1" that is read back
  // further down.
  InvocationRequest request{.operation = "chapter.generate.prose",
                            .node_key = "chapter-prose-generation",
                            .variables = {{"chapter_outline", "雨夜出城"}},
                            .policy = InvocationPolicy::kDirect,
                            .context = {{"novel_id", "n1"}, {"chapter_number", 1}}};
  // Under kDirect a single invoke() runs from rendering through acceptance to the commit, so the
  // result already holds the snapshot, decision and commit read below.
  const InvocationResult result = hub_gateway_->invoke(request);
  ASSERT_TRUE(result.commit);
  EXPECT_EQ(result.commit->status, AdoptionCommitStatus::kSucceeded) << result.commit->error;
  EXPECT_EQ(result.session.status, InvocationSessionStatus::kCompleted);
  EXPECT_NE(result.prompt_snapshot->prompt.user().find("雨夜出城"), std::string::npos);
  // Three outputs are written for one accepted text; the accepted prose read back next is one of
  // them.
  EXPECT_EQ(result.commit->result.at("variable_outputs").at("written").size(), 3u);
  const auto stored =
      repository_->get_value("chapter.prose.accepted", "novel_id:n1|chapter_number:1");
  ASSERT_TRUE(stored);
  // The stored value has to equal the accepted content of the decision, which ties the Hub row to
  // what was actually adopted.
  EXPECT_EQ(stored->value, nlohmann::ordered_json(result.decision->accepted_content));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE novel_id = 'n1' AND number = 1"), 1);
}

}  // namespace
