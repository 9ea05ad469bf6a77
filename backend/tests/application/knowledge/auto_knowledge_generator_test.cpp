// Initial knowledge of a new book through the real prompt node, over a real
// database: the model's premise lock and facts are stored without losing
// what the novel already knew, and one novel's fact ids never meet another's.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "application/knowledge/auto_knowledge_generator.h"
#include "application/knowledge/knowledge_service.h"
#include "infrastructure/llm/provider_test_support.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "support/trace_noting_model.h"

namespace vellumor::application {
namespace {

using nlohmann::ordered_json;
namespace fake = vellumor::fake_model;

// Sets up two books of which only n1 has earlier knowledge, a chapter summary and the fact m1.
// Runs for n1 therefore show what is kept on merging, and runs for n2 show a book that starts
// empty.
class AutoKnowledgeGeneratorTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // Has to come first, because the lines after it use db_.
    DatabaseTest::SetUp();
    add_novel("n1");
    add_novel("n2");
    repository_ = std::make_unique<persistence::SqliteKnowledgeRepository>(*db_);
    knowledge_ = std::make_unique<KnowledgeService>(*repository_);
    manager_ = std::make_unique<infrastructure::prompts::PromptManager>(
        db_.get(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages");
    registry_ = std::make_unique<infrastructure::prompts::PromptRegistry>(manager_.get());
    // What the author entered before the bible was generated.
    domain::knowledge::ChapterSummary summary;
    summary.chapter_id = 1;
    summary.summary = "第一章摘要";
    knowledge_->upsert_chapter_summary("n1", summary);
    // The id m1 has no book prefix, unlike the generated ids such as n1:f1, so the tests can tell
    // the two kinds apart.
    knowledge_->upsert_fact("n1", "m1", "林舟", "持有", "长剑");
  }

  // Builds a new generator for each run, so anything carried from one run to the next must come
  // from the stored knowledge. No write mode is passed, so the default one applies.
  ordered_json generate(domain::LLMService& llm, const std::string& novel_id) {
    AutoKnowledgeGenerator generator(llm, *knowledge_, registry_.get());
    return generator.generate_and_save(novel_id, "渡海", "林舟：少年剑客");
  }

  // Joins the ids in the order they are returned, each followed by a space. One string comparison
  // such as "m1 n1:f1 " thus checks number, order and names together.
  std::string fact_ids(const std::string& novel_id) {
    std::string ids;
    for (const auto& fact : knowledge_->get_knowledge(novel_id).facts) ids += fact.id + " ";
    return ids;
  }

  persistence::SqliteWritesBypass direct_writes_;
  // Each of these is declared after what it was built on. Destruction runs in reverse, so the
  // service goes before its repository and the registry before its manager.
  std::unique_ptr<persistence::SqliteKnowledgeRepository> repository_;
  std::unique_ptr<KnowledgeService> knowledge_;
  std::unique_ptr<infrastructure::prompts::PromptManager> manager_;
  std::unique_ptr<infrastructure::prompts::PromptRegistry> registry_;
};

TEST_F(AutoKnowledgeGeneratorTest, ModelAnswerIsMergedAndIdsStayPerNovel) {
  fake::FakeModelServer server;
  // The fact says "obj" where the contract's name is "object". The check on data below expects the
  // value under "object", so the short key must be accepted and renamed.
  const std::string answer =
      R"({"premise_lock": "少年渡海寻师", "facts": [{"id": "f1", "subject": "林舟", "predicate": "是", "obj": "主角"}]})";
  server.on("POST", "/v1/responses", {fake::Reply::json(fake::wire::responses_answer({answer}))});
  llm::OpenAIProvider provider(llm::test::settings_for(server));

  const ordered_json data = generate(provider, "n1");
  generate(provider, "n2");

  // The model answers f1 for both books. Putting the book's id in front gives n1:f1 and n2:f1,
  // which cannot collide.
  EXPECT_EQ(data["facts"][0]["id"], "n1:f1");
  EXPECT_EQ(data["facts"][0]["object"], "主角");
  const auto known = knowledge_->get_knowledge("n1");
  EXPECT_EQ(known.premise_lock, "少年渡海寻师");
  // Generation replaces the premise lock but must leave the chapter summary from SetUp in place.
  ASSERT_EQ(known.chapters.size(), 1u);
  EXPECT_EQ(known.chapters[0].summary, "第一章摘要");
  EXPECT_EQ(fact_ids("n1"), "m1 n1:f1 ");
  EXPECT_EQ(fact_ids("n2"), "n2:f1 ");
  EXPECT_EQ(known.facts[1].source_type, "ai_generated");

  // The rendered node reached the model with the book's title.
  const std::string sent = server.requests().back().body;
  // The last request so far belongs to the n2 run; generate() passes the same title for both
  // books.
  EXPECT_NE(sent.find("渡海"), std::string::npos);
  EXPECT_NE(sent.find("premise_lock"), std::string::npos);

  // Running it again replaces the generated facts in place.
  generate(provider, "n1");
  // The repeated f1 becomes n1:f1 again and lands on the existing fact, so no second copy appears.
  EXPECT_EQ(fact_ids("n1"), "m1 n1:f1 ");
}

TEST_F(AutoKnowledgeGeneratorTest, MockLocksANeutralPremiseAndKeepsTheAuthorsFacts) {
  llm::MockProvider mock;
  const ordered_json data = generate(mock, "n1");
  // An empty fact list from the model is a valid answer. It must not clear the stored facts, so m1
  // is still expected below.
  EXPECT_EQ(data["facts"], ordered_json::array());
  const auto known = knowledge_->get_knowledge("n1");
  EXPECT_FALSE(known.premise_lock.empty());
  EXPECT_EQ(fact_ids("n1"), "m1 ");
  EXPECT_EQ(known.chapters.size(), 1u);
}

TEST_F(AutoKnowledgeGeneratorTest, EachCallIsTracedWithTheBookAndTheKnowledgeStage) {
  // Knowledge generated right after the bible, in the bible's trace: its
  // calls were filed under the bible stage.
  llm::TraceContext::Options bible_run;
  bible_run.novel_id = "n1";
  bible_run.stage = "world.bible.generate";
  // Stays the current trace until the test ends, so both runs below start inside a trace that
  // names n1 and the bible stage.
  const llm::TraceScope run(llm::TraceContext::create(bible_run));
  llm::MockProvider mock;
  TraceNotingModel model(mock);
  generate(model, "n1");
  generate(model, "n2");
  ASSERT_EQ(model.traces.size(), 2u);
  for (std::size_t index = 0; index < 2; ++index) {
    ASSERT_TRUE(model.traces[index]);
    // The second run must report n2 although the surrounding trace says n1, so the book has to
    // come from the call's argument and not from the outer trace.
    EXPECT_EQ(model.traces[index]->novel_id(), index == 0 ? "n1" : "n2");
    EXPECT_EQ(model.traces[index]->stage(), "world.knowledge.extract");
    EXPECT_EQ(model.traces[index]->stage_label(), "知识抽取");
  }
  EXPECT_NE(model.traces[0]->trace_id(), model.traces[1]->trace_id());
  // The generator's own trace ends with its call, and the surrounding one is current again.
  EXPECT_EQ(llm::get_current_trace()->stage(), "world.bible.generate");
}

TEST_F(AutoKnowledgeGeneratorTest, ABibleGenerationKeepsTheAuthorsPremiseLock) {
  // Every bible generation replaced the premise lock the author had written.
  struct Case {
    std::string stored;
    PremiseLockWrite write;
    std::string expected;
  };
  // The second row holds only a space and a line break, which counts as empty, so the model's text
  // fills it. With kReplace the model's text wins even over a written lock.
  const std::vector<Case> cases = {
      {"作者写下的梗概：师门覆灭，少年渡海", PremiseLockWrite::kFillWhenEmpty,
       "作者写下的梗概：师门覆灭，少年渡海"},
      {" \n", PremiseLockWrite::kFillWhenEmpty, "少年渡海寻师"},
      {"作者写下的梗概：师门覆灭，少年渡海", PremiseLockWrite::kReplace, "少年渡海寻师"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.stored);
    // Overwrites what the previous row left behind, so each row starts from its own stored text.
    repository_->save_knowledge("n1", item.stored);
    fake::FakeModelServer server;
    const std::string answer = R"({"premise_lock": "少年渡海寻师", "facts": []})";
    server.on("POST", "/v1/responses", {fake::Reply::json(fake::wire::responses_answer({answer}))});
    llm::OpenAIProvider provider(llm::test::settings_for(server));
    AutoKnowledgeGenerator generator(provider, *knowledge_, registry_.get());
    const ordered_json data = generator.generate_and_save("n1", "渡海", "", item.write);
    EXPECT_EQ(knowledge_->get_knowledge("n1").premise_lock, item.expected);
    // The returned data carries the lock as stored, not as answered. In the first row the model
    // says "少年渡海寻师", yet the author's text comes back.
    EXPECT_EQ(data["premise_lock"], item.expected);
  }
}

TEST_F(AutoKnowledgeGeneratorTest, AnswerOutsideTheContractStoresNothing) {
  const std::string before = knowledge_->get_knowledge("n1").premise_lock;
  fake::FakeModelServer server;
  // Everything here is well formed except source_type, a field the contract does not know. That
  // one extra key must refuse the whole answer, including its premise lock "x".
  const std::string answer =
      R"({"premise_lock": "x", "facts": [{"id": "f1", "subject": "a", "predicate": "b", "object": "c", "source_type": "manual"}]})";
  server.on("POST", "/v1/responses", {fake::Reply::json(fake::wire::responses_answer({answer}))});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  try {
    generate(provider, "n1");
    // FAIL() leaves the test at once, so the checks after the catch block run only when the answer
    // was refused.
    FAIL() << "expected a contract failure";
  } catch (const AutoKnowledgeGenerationError& error) {
    // In Chinese, without the validator's English.
    EXPECT_EQ(std::string(error.what()),
              "初始知识生成失败：模型的回答不符合要求的结构（缺少要求的字段或多出了不认识的字段），"
              "请重试或换用其他模型");
  }
  // Neither the lock nor the fact was stored, so the answer must be checked in full before the
  // first write.
  EXPECT_EQ(knowledge_->get_knowledge("n1").premise_lock, before);
  EXPECT_EQ(fact_ids("n1"), "m1 ");
}

// Fault: an answer wrapped in one extra object failed the contract ("result:
// Extra inputs are not permitted") and stopped the bible.
TEST_F(AutoKnowledgeGeneratorTest, AnAnswerInsideOneWrapperKeyIsRead) {
  fake::FakeModelServer server;
  const std::string answer =
      R"({"result": {"premise_lock": "少年渡海寻师", "facts": [{"id": "f1", "subject": "少年", "predicate": "寻找", "object": "师父"}]}})";
  server.on("POST", "/v1/responses", {fake::Reply::json(fake::wire::responses_answer({answer}))});
  llm::OpenAIProvider provider(llm::test::settings_for(server));
  const auto generated = generate(provider, "n1");
  // Must be an ASSERT, because generated is const and indexing a const json array past its end is
  // undefined.
  ASSERT_EQ(generated["facts"].size(), 1u) << generated.dump();
  EXPECT_EQ(generated["facts"][0]["object"], "师父");
}

}  // namespace
}  // namespace vellumor::application
