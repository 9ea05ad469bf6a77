/*
 * Builds the invocation stack that the tests run against, wired in SetUp from the temp folder
 * upwards: package files, database, prompt library, definition service, assembler, commit service
 * and lastly the gateway. The parts refer to one another by plain pointers into the fixture, so
 * the member order also settles the order of destruction. Tests act through the gateway and the
 * commit service, and look at the outcome in the shared hub and database. The helper methods
 * publish definitions, write template files and build requests that fit together by operation,
 * node key and binding set id.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "application/ai/invocation/adoption_commit_service.h"
#include "application/ai/invocation/ai_invocation_gateway.h"
#include "application/ai/invocation/continuation_registry.h"
#include "application/ai/invocation/contracts/contract_publishing.h"
#include "application/ai/invocation/fake_variable_hub.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"
#include "support/temp_dir.h"

// One process's control plane over a real database file and a prompt
// library seeded from a temp package folder: the two chapter nodes of the
// build plus a node "test-node" whose templates each test chooses. Writes run
// directly, as under the session routes. The model is the keyless mock unless
// a test passes another.
class InvocationTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;
  using Definition = vellumor::domain::InvocationDefinition;
  using Binding = vellumor::domain::VariableBinding;

  // Each part is built from the ones above it, and they are passed on as raw pointers or
  // references. Moving a line up would hand a null pointer to a constructor.
  void SetUp() override {
    copy_node("chapter-prose-generation");
    copy_node("chapter-generation-main");
    write_node("test-node", "你是写作助手。", "写第{{ chapter_number }}章：{{ outline }}");
    dir_.write("packages/bundle_meta.yaml", "version: \"1.0.0\"\nname: \"测试包\"\n");
    // The second argument points into the source tree, at the folder of the database code, so the
    // tests depend on the checkout named by VELLUMOR_SOURCE_DIR.
    db_ = std::make_unique<vellumor::persistence::DatabaseConnection>(
        (dir_ / "data" / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                      "backend" / "infrastructure" / "persistence" /
                                                      "database");
    manager_ = std::make_unique<vellumor::infrastructure::prompts::PromptManager>(
        db_.get(), dir_ / "packages");
    registry_ = std::make_unique<vellumor::infrastructure::prompts::PromptRegistry>(manager_.get(),
                                                                                    &engine_);
    // Held as a member so that it stays in force for the whole test body and not just for SetUp.
    bypass_ = std::make_unique<vellumor::persistence::SqliteWritesBypass>();
    definitions_ =
        std::make_unique<vellumor::persistence::SqliteInvocationDefinitionRepository>(*db_);
    definition_service_ =
        std::make_unique<vellumor::application::invocation::InvocationDefinitionService>(
            *definitions_);
    assembler_ = std::make_unique<vellumor::application::invocation::LibraryPromptAssembler>(
        hub_, registry_.get(), &engine_);
    // Must come before use_llm, which copies the pointer held in commits_ into the gateway.
    commits_ = new_commit_service();
    use_llm(mock_);
  }

  // A commit service of its own: another request or process.
  std::unique_ptr<vellumor::application::invocation::AdoptionCommitService> new_commit_service() {
    // All services made here share the fixture's database, hub and continuations. What one commits
    // is visible to the next, while anything kept inside the service object itself starts afresh.
    return std::make_unique<vellumor::application::invocation::AdoptionCommitService>(
        vellumor::application::invocation::AdoptionCommitService::Dependencies{
            .db = db_.get(),
            .hub = &hub_,
            .prompt_manager = manager_.get(),
            .registry = registry_.get(),
            .engine = &engine_,
            .continuations = &continuations_});
  }

  // Replaces the whole gateway, since the model is fixed when it is built. The gateway gets a
  // pointer to llm, so the caller's object must live for as long as the gateway is used. A test
  // that replaces commits_ has to call this again for the gateway to see the new one.
  void use_llm(vellumor::domain::LLMService& llm) {
    gateway_ = std::make_unique<vellumor::application::invocation::AIInvocationGateway>(
        vellumor::application::invocation::AIInvocationGateway::Collaborators{
            .definition_service = definition_service_.get(),
            .hub = &hub_,
            .prompt_assembler = assembler_.get(),
            .llm_service = &llm,
            .commit_service = commits_.get()});
  }

  // Bundles the same stores the gateway works with, so a contract ensured through them is found by
  // the next prepare.
  vellumor::application::invocation::ContractStores stores() {
    return {.db = db_.get(),
            .hub = &hub_,
            .registry = registry_.get(),
            .manager = manager_.get(),
            .engine = &engine_};
  }

  // Publishes "op" over "test-node" with one required input `outline`
  // (variable key chapter.outline) and one optional `chapter_number`.
  Definition publish_test_definition(vellumor::domain::InvocationPolicy policy,
                                     const std::string& continuation = "",
                                     const std::string& output_set = "") {
    Definition definition{.operation = "op",
                          .node_key = "test-node",
                          .input_binding_set_id = "test-node:input:v1",
                          .output_binding_set_id = output_set,
                          .default_policy = policy,
                          .continuation_handler_key = continuation};
    // The bindings are filed under the set id, node key and direction "input". The id and key are
    // taken from the definition itself, so that the two cannot drift apart.
    hub_.set_bindings(definition.input_binding_set_id, definition.node_key, "input",
                      {Binding{.alias = "outline",
                               .variable_key = "chapter.outline",
                               .required = true,
                               .scope = "chapter"},
                       Binding{.alias = "chapter_number", .default_value = 1}});
    // Stored in the repository that definition_service_ reads, which makes "op" loadable through
    // the gateway.
    definitions_->upsert(definition);
    return definition;
  }

  // Matches publish_test_definition: same operation and node, with the required outline supplied.
  // At chapter scope the context corresponds to the key "novel_id:n1|chapter_number:3". No novel
  // row is created here; a test that needs one calls add_novel("n1").
  vellumor::domain::InvocationRequest request(const Json& variables = Json{
                                                  {"outline", "主人公出发"}}) {
    return {.operation = "op",
            .node_key = "test-node",
            .variables = variables,
            .context = Json{{"novel_id", "n1"}, {"chapter_number", 3}}};
  }

  // Writes the three files that make up a node package, and copy_node fills the same three. The
  // key serves as folder name, id and display name, so it must be plain text that fits both a path
  // and YAML.
  void write_node(const std::string& key, const std::string& system, const std::string& user) {
    dir_.write("packages/nodes/" + key + "/package.yaml",
               "id: " + key + "\nname: \"" + key + "\"\n");
    dir_.write("packages/nodes/" + key + "/system.md", system);
    dir_.write("packages/nodes/" + key + "/user.md", user);
  }

  void copy_node(const std::string& key) {
    const auto source =
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages" / "nodes" / key;
    for (const char* file : {"package.yaml", "system.md", "user.md"}) {
      // Binary mode keeps the bytes as they are, so line endings in the copied templates are not
      // converted on any platform.
      std::ifstream in(source / file, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      dir_.write("packages/nodes/" + key + "/" + file, content.str());
    }
  }

  // Reads the first column of the first row as an integer. Without a row it gives -1, which a
  // COUNT never yields, so a query that found nothing cannot pass for a count of 0.
  long long count(const std::string& sql, const Json& params = Json::array()) {
    auto row = db_->fetch_one(sql, params);
    return row ? row->begin()->get<long long>() : -1;
  }

  // Inserts a novel with an id and a title, leaving the other columns to the schema. The commit
  // ends the transaction, so the row does not hang on later work of the test.
  void add_novel(const std::string& id) {
    auto& connection = db_->get_connection();
    connection.execute("INSERT INTO novels (id, title) VALUES (?, ?)", Json::array({id, "书"}));
    connection.commit();
  }

  // Declared first and so destroyed last: the database connection below is closed before the temp
  // folder that holds its file goes away.
  TempDir dir_;
  std::unique_ptr<vellumor::persistence::DatabaseConnection> db_;
  // The registry, the assembler and the commit service keep its address, so it is declared ahead
  // of them and outlives them.
  vellumor::infrastructure::prompts::PromptTemplateEngine engine_;
  std::unique_ptr<vellumor::infrastructure::prompts::PromptManager> manager_;
  std::unique_ptr<vellumor::infrastructure::prompts::PromptRegistry> registry_;
  std::unique_ptr<vellumor::persistence::SqliteWritesBypass> bypass_;
  // One hub for the assembler, the commit service and the gateway. Tests read it directly to see
  // which bindings and values were written.
  FakeVariableHub hub_;
  // Empty after SetUp: a test that commits with a continuation has to register the handler here
  // first.
  vellumor::application::invocation::ContinuationRegistry continuations_;
  vellumor::llm::MockProvider mock_;
  std::unique_ptr<vellumor::persistence::SqliteInvocationDefinitionRepository> definitions_;
  std::unique_ptr<vellumor::application::invocation::InvocationDefinitionService>
      definition_service_;
  std::unique_ptr<vellumor::application::invocation::LibraryPromptAssembler> assembler_;
  std::unique_ptr<vellumor::application::invocation::AdoptionCommitService> commits_;
  // Declared last and so destroyed first, while the collaborators it points to still exist.
  std::unique_ptr<vellumor::application::invocation::AIInvocationGateway> gateway_;
};
