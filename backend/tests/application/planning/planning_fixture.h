#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_plan_progress.h"
#include "domain/structure/story_node.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/prompts/builtin_prompt_fixture.h"

namespace vellumor::application {

// A real database file with the persistence queue and its writer running,
// the built-in prompt library seeded into it, and a book "n1". The planning
// service talks to the keyless mock unless a test hands it another model.
class PlanningTest : public BuiltinPromptTest {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    persistence::register_chapter_delete_handler();
    BuiltinPromptTest::SetUp();
    add_novel("n1");
    nodes_ = std::make_unique<persistence::SqliteStoryNodeRepository>(*db_);
    reset_macro_plan_stores_for_test();
  }
  void TearDown() override {
    nodes_.reset();
    BuiltinPromptTest::TearDown();
  }

  ContinuousPlanningService planning(domain::LLMService& llm) {
    return ContinuousPlanningService(*nodes_, llm, *gateway_);
  }
  ContinuousPlanningService planning() { return planning(mock_); }

  // A structure of `parts` × `volumes` × `acts` with titles "部p", "卷p-v",
  // "幕p-v-a" (plus `suffix`).
  static Json grid(int parts, int volumes, int acts, const std::string& suffix = "") {
    Json structure = Json::array();
    for (int part = 1; part <= parts; ++part) {
      Json volume_list = Json::array();
      for (int volume = 1; volume <= volumes; ++volume) {
        Json act_list = Json::array();
        for (int act = 1; act <= acts; ++act) {
          act_list.push_back({{"title", "幕" + std::to_string(part) + "-" + std::to_string(volume) +
                                            "-" + std::to_string(act) + suffix}});
        }
        volume_list.push_back(
            {{"title", "卷" + std::to_string(part) + "-" + std::to_string(volume) + suffix},
             {"acts", act_list}});
      }
      structure.push_back(
          {{"title", "部" + std::to_string(part) + suffix}, {"volumes", volume_list}});
    }
    return structure;
  }

  // A chapter node under `parent` and, with `text`, its chapter row.
  void add_chapter(const std::string& parent, int number,
                   const std::optional<std::string>& text = "正文") {
    domain::StoryNode node("chapter-n1-chapter-" + std::to_string(number), "n1",
                           domain::NodeType::kChapter, number, "第" + std::to_string(number) + "章",
                           100 + number);
    node.parent_id = parent;
    nodes_->save(node);
    if (!text) return;
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, ?, ?, ?, "
        "?, ?)",
        nlohmann::json::array({node.id, "n1", number, node.title, *text, "completed"}));
    connection.commit();
  }

  // "id>parent" of the novel's part, volume and act nodes in order.
  std::string macro_shape() {
    std::string out;
    for (const auto& node : nodes_->get_by_novel("n1")) {
      if (!node.is_container()) continue;
      out += (out.empty() ? "" : ",") + node.id + ">" + node.parent_id.value_or("");
    }
    return out;
  }
  // "number" of the novel's chapter rows, in order.
  std::string chapter_numbers() {
    std::string out;
    for (const auto& row :
         db_->fetch_all("SELECT number FROM chapters WHERE novel_id = 'n1' ORDER BY number")) {
      out += (out.empty() ? "" : ",") + std::to_string(row["number"].get<int>());
    }
    return out;
  }

  llm::MockProvider mock_;
  std::unique_ptr<persistence::SqliteStoryNodeRepository> nodes_;
};

}  // namespace vellumor::application
