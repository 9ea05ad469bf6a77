/*
 * Sets up act planning against real SQLite stores and a local fake model server, so tests can
 * script answers, run the planner and compare what was stored. A test usually calls add_act() for
 * the tree, script() for the answers, then act_planning() with model_ or another LLM service.
 * Stored results come back as short strings that one assertion can compare. Helpers that call
 * idle() first let queued writes land before they read.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "application/novels/write_barrier.h"
#include "application/planning/planning_fixture.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/persistence/repositories/sqlite_act_chapter_store.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

namespace vellumor::application {

// The planning fixture with every store act planning writes, and a scripted
// model (the fake model server, Chat Completions) beside the keyless mock.
class ActPlanningTest : public PlanningTest {
 protected:
  void SetUp() override {
    // The base must run first: the stores below are built on the db_ it prepares.
    PlanningTest::SetUp();
    chapters_ = std::make_unique<persistence::SqliteChapterRepository>(*db_);
    rows_ = std::make_unique<persistence::SqliteChapterRowIndex>(*db_);
    elements_ = std::make_unique<persistence::SqliteChapterElementRepository>(*db_);
    hub_ = std::make_unique<persistence::SqliteVariableHubRepository>(*db_);
    foreshadowing_ = std::make_unique<persistence::SqliteForeshadowingRepository>(*db_);
    barrier_ = std::make_unique<PersistenceWriteBarrier>(*db_);
    act_chapters_ = std::make_unique<persistence::SqliteActChapterStore>(*db_);
    llm::Settings settings;
    settings.api_key = "sk-test-0123456789";
    settings.base_url = server_.base_url() + "/v1";
    settings.default_model = "fake-model";
    // Sends the provider to /v1/chat/completions, the one path that script(), script_text() and
    // model_calls() use.
    settings.use_legacy_chat_completions = true;
    model_ = std::make_unique<llm::OpenAIProvider>(settings);
  }
  void TearDown() override {
    // Lets queued writes finish before the base fixture is taken down.
    idle();
    PlanningTest::TearDown();
  }

  // Lends raw pointers in the order of PlanningStores' fields; the fixture keeps ownership, so a
  // service built from them must not outlive the test.
  PlanningStores stores() {
    return {chapters_.get(),      rows_.get(),    elements_.get(),    hub_.get(),
            foreshadowing_.get(), barrier_.get(), act_chapters_.get()};
  }
  ContinuousPlanningService act_planning(domain::LLMService& llm) {
    return ContinuousPlanningService(*nodes_, llm, *gateway_, nullptr, stores());
  }

  // Scripts the model's next answers: each is streamed as Chat Completions.
  void script(const std::vector<Json>& answers) {
    std::vector<fake_model::Reply> replies;
    for (const Json& answer : answers) {
      // The whole JSON text goes out as a single piece of content, and replies keep the order of
      // answers, one for each model call.
      replies.push_back(fake_model::Reply::sse(fake_model::wire::chat_stream({answer.dump()})));
    }
    server_.on("POST", "/v1/chat/completions", replies);
  }
  // A one-shot (not streamed) answer.
  void script_text(const std::string& answer) {
    server_.on("POST", "/v1/chat/completions",
               {fake_model::Reply::json(fake_model::wire::chat_answer(answer))});
  }
  // Counts streamed and one-shot calls together, since both arrive on the same path.
  std::size_t model_calls() { return server_.requests("/v1/chat/completions").size(); }

  // A part > volume > act skeleton; returns the act id.
  std::string add_act(int number, const std::string& volume_id = "volume-n1-1",
                      int order_index = 10) {
    // Parents are created on first need and saved before their children. A second volume id reuses
    // the same part, and later acts reuse the volume they name. add_act(2) saves "act-n1-2",
    // titled "第2幕", under the default volume; acts that don't pass order_index all get 10.
    if (!nodes_->get_by_id(volume_id)) {
      domain::StoryNode part("part-n1-1", "n1", domain::NodeType::kPart, 1, "第一部", 0);
      if (!nodes_->get_by_id(part.id)) nodes_->save(part);
      domain::StoryNode volume(volume_id, "n1", domain::NodeType::kVolume, 1, "第一卷", 1);
      volume.parent_id = part.id;
      nodes_->save(volume);
    }
    domain::StoryNode act("act-n1-" + std::to_string(number), "n1", domain::NodeType::kAct, number,
                          "第" + std::to_string(number) + "幕", order_index);
    act.parent_id = volume_id;
    nodes_->save(act);
    return act.id;
  }

  // `count` complete slim rows numbered from 1.
  static Json rows(int count) {
    // rows(2) gives numbers 1 and 2, with handoffs "承1"/"交1" and "承2"/"交2"; rows(0) gives an empty
    // array, not null.
    Json chain = Json::array();
    for (int number = 1; number <= count; ++number) {
      const std::string n = std::to_string(number);
      chain.push_back({{"number", number},
                       {"title", "章" + n},
                       {"main_event", "事件" + n},
                       {"handoff_from_previous", "承" + n},
                       {"handoff_to_next", "交" + n}});
    }
    return chain;
  }

  // "number:content" of the book's rows, once the writer has drained.
  std::string row_texts() {
    idle();
    std::string out;
    for (const auto& row : db_->fetch_all(
             "SELECT number, content FROM chapters WHERE novel_id = 'n1' ORDER BY number")) {
      // Rows 1 with "abc" and 2 with NULL content give "1:abc,2:", so a missing text reads the
      // same as an empty one. No rows give an empty string.
      out += (out.empty() ? "" : ",") + std::to_string(row["number"].get<int>()) + ":" +
             (row["content"].is_string() ? row["content"].get<std::string>() : "");
    }
    return out;
  }
  // Counts the whole table, and has no idle() of its own as row_texts() does.
  long long hub_values() { return count("SELECT COUNT(*) FROM variable_values"); }

  // Puts `text` into the book's row with this number.
  void write_text(int number, const std::string& text) {
    // Writes directly on this thread's connection and commits, so other connections can see the
    // text at once. A number with no row changes nothing.
    auto& connection = db_->get_connection();
    connection.execute("UPDATE chapters SET content = ? WHERE novel_id = 'n1' AND number = ?",
                       nlohmann::json::array({text, number}));
    connection.commit();
  }
  // "start-end/count" of the act's chapter range.
  std::string act_range(const std::string& act_id) {
    // The act must exist, as the result is dereferenced unchecked. A start of 1, end of 5 and
    // count of 5 give "1-5/5"; with all three unset the text is "---/-".
    const auto act = *nodes_->get_by_id(act_id);
    const auto shown = [](const std::optional<int>& value) {
      return value ? std::to_string(*value) : std::string("-");
    };
    return shown(act.chapter_start) + "-" + shown(act.chapter_end) + "/" + shown(act.chapter_count);
  }
  // Every node, row, link and variable of the book, as one text.
  std::string book_state() {
    idle();
    std::string out;
    // Each query has a fixed order, so two calls with no change between them give equal text, and
    // a test can show that a failed or repeated run left the data alone. The last two queries read
    // their tables whole, without a book filter.
    for (const char* sql :
         {"SELECT id, parent_id, number, title, order_index, chapter_start, chapter_end, "
          "chapter_count, outline, "
          "metadata FROM story_nodes WHERE novel_id = 'n1' ORDER BY id",
          "SELECT id, number, title, content, outline, status FROM chapters WHERE novel_id = 'n1' "
          "ORDER BY id",
          "SELECT chapter_id, element_id FROM chapter_elements ORDER BY chapter_id, element_id",
          "SELECT variable_key, scope_key, version_number FROM variable_values ORDER BY 1, 2, 3"}) {
      for (const auto& row : db_->fetch_all(sql)) out += row.dump() + "\n";
    }
    return out;
  }

  // Declared before model_ so that it is destroyed after it: the provider holds this server's
  // address.
  fake_model::FakeModelServer server_;
  std::unique_ptr<llm::OpenAIProvider> model_;
  std::unique_ptr<persistence::SqliteChapterRepository> chapters_;
  std::unique_ptr<persistence::SqliteChapterRowIndex> rows_;
  std::unique_ptr<persistence::SqliteChapterElementRepository> elements_;
  std::unique_ptr<persistence::SqliteVariableHubRepository> hub_;
  std::unique_ptr<persistence::SqliteForeshadowingRepository> foreshadowing_;
  std::unique_ptr<PersistenceWriteBarrier> barrier_;
  std::unique_ptr<persistence::SqliteActChapterStore> act_chapters_;
};

}  // namespace vellumor::application
