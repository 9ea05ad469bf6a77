// The daemon host's chapter storage, act navigation, the act-planning stage
// and the summaries after an audit over a real SQLite file: queued
// statements are applied to the file by the test's writer.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/planning/volume_summary_service.h"
#include "domain/novel/novel.h"
#include "domain/ports/llm_service.h"
#include "domain/structure/story_node.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/planning_stages.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/prompts/builtin_prompt_fixture.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace vellumor::engine::autopilot {
namespace {

using domain::NodeType;
using domain::StoryNode;

class DaemonHostChaptersTest : public BuiltinPromptTest {
 protected:
  void SetUp() override {
    BuiltinPromptTest::SetUp();
    add_novel("n1", "running");
    nodes = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    host = make_host(DaemonDependencies{});
  }

  std::unique_ptr<DaemonHost> make_host(DaemonDependencies deps) {
    deps.story_node_repo = nodes;
    DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = std::make_shared<runtime::LocalSharedDict>();
    io.push_command = [this](std::string_view type, const nlohmann::json& payload) {
      commands.push_back(std::string(type));
      if (type != "execute_sql") return false;  // the test's writer knows only statements
      auto& connection = db_->get_connection();
      connection.execute(payload["sql"].get<std::string>(), payload["params"]);
      connection.commit();
      return true;
    };
    return std::make_unique<DaemonHost>(std::move(deps), io);
  }

  // `autopilot_draft`: the text is the autopilot's unfinished chapter, not the author's.
  void row(int number, const std::string& content, const std::string& status,
           bool autopilot_draft = false) {
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count, "
        "autopilot_draft) "
        "VALUES (?, 'n1', ?, '', ?, ?, 0, ?)",
        nlohmann::json::array(
            {"c" + std::to_string(number), number, content, status, autopilot_draft ? 1 : 0}));
    connection.commit();
  }
  std::string mark(int number) {
    auto found = db_->fetch_one(
        "SELECT autopilot_draft AS v FROM chapters WHERE novel_id = 'n1' AND number = ?",
        nlohmann::json::array({number}));
    return found ? (*found)["v"].dump() : "missing";
  }
  StoryNode node(const std::string& id, NodeType type, int number,
                 std::optional<std::string> parent = {}) {
    StoryNode made(id, "n1", type, number, "节点" + std::to_string(number), number);
    made.parent_id = std::move(parent);
    return nodes->save(made);
  }
  std::string chapter(int number) {
    auto found = db_->fetch_one(
        "SELECT content || '|' || status || '|' || word_count AS v FROM chapters WHERE "
        "novel_id = 'n1' AND number = ?",
        nlohmann::json::array({number}));
    return found ? (*found)["v"].get<std::string>() : "missing";
  }
  domain::Novel novel() {
    domain::Novel made(domain::NovelId("n1"), "书", "作者", 30);
    return made;
  }

  std::shared_ptr<persistence::SqliteStoryNodeRepository> nodes;
  std::vector<std::string> commands;
  std::unique_ptr<DaemonHost> host;
};

TEST_F(DaemonHostChaptersTest, EmptyTextNeverCompletesOrBlanksAChapter) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> stored;  // content, status
    std::string text;
    std::string status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty completed creates nothing", std::nullopt, "  ", "completed", "missing"},
      {"empty completed over text changes nothing", std::make_pair("旧文", "draft"), "",
       "completed", "旧文|draft|0"},
      {"empty draft keeps the text", std::make_pair("旧文", "completed"), "", "draft",
       "旧文|draft|0"},
      {"empty draft of a missing chapter is an empty draft", std::nullopt, "", "draft", "|draft|0"},
      {"text completed is counted in characters", std::make_pair("旧文", "draft"), " 新的正文 ",
       "completed", "新的正文|completed|4"},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) row(number, c.stored->first, c.stored->second);
    host->upsert_chapter_content(
        novel(), StoryNode("", "n1", NodeType::kChapter, number, "", number), c.text, c.status);
    EXPECT_EQ(chapter(number), c.expected);
    ++number;
  }
}

TEST_F(DaemonHostChaptersTest, AnAuditedChapterStillInDraftIsRepairedAndSkipped) {
  node("a1", NodeType::kAct, 1);
  for (int number = 13; number >= 1; --number) {
    node("ch" + std::to_string(number), NodeType::kChapter, number, "a1");
    // 12: the autopilot's chapter whose completion the queue had not applied;
    // 11: the author's draft, which no audit makes the autopilot's.
    if (number <= 12) row(number, "正文", number >= 11 ? "draft" : "completed", number == 12);
  }
  domain::Novel book = novel();
  book.last_audit_chapter_number = 12;
  const auto next = host->find_next_unwritten_chapter(book);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->number, 13);
  EXPECT_EQ(chapter(12), "正文|completed|0");
  EXPECT_EQ(chapter(11), "正文|draft|0");

  book.last_audit_chapter_number.reset();
  row(13, "正文", "completed");
  EXPECT_FALSE(host->find_next_unwritten_chapter(book).has_value());
}

TEST_F(DaemonHostChaptersTest, TheCurrentActIsWrittenOnlyWhenEveryChapterIsCompleted) {
  node("a1", NodeType::kAct, 1);
  node("a2", NodeType::kAct, 2);
  node("ch1", NodeType::kChapter, 1, "a1");
  row(1, "正文", "completed");
  domain::Novel book = novel();
  EXPECT_TRUE(host->current_act_fully_written(book));
  book.current_act = 1;
  EXPECT_FALSE(host->current_act_fully_written(book)) << "an act without chapter nodes";
  book.current_act = 5;
  EXPECT_TRUE(host->current_act_fully_written(book)) << "past the last act";
}

// Every chapter in status 草稿 that held text was written over: the author's
// own chapters, typed or saved from the desk, whatever their length.
TEST_F(DaemonHostChaptersTest, OnlyEmptyChaptersAndTheAutopilotsOwnDraftAreItsToWrite) {
  node("a1", NodeType::kAct, 1);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // the row's text; none: no row
    std::string status;
    bool autopilot_draft;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"no row yet", std::nullopt, "", false, true},
      {"an empty draft that act planning laid out", "", "draft", false, true},
      {"the autopilot's unfinished chapter", "前三拍", "draft", true, true},
      {"a hand-written draft of 22 characters", "二十二个字的草稿，作者自己写的开头段落。", "draft",
       false, false},
      {"the author's chapter under review", "作者的正文", "reviewing", false, false},
      {"a completed chapter", "正文", "completed", false, false},
  };
  int number = 1;
  for (const Case& c : cases) {
    node("ch" + std::to_string(number), NodeType::kChapter, number, "a1");
    if (c.text) row(number, *c.text, c.status, c.autopilot_draft);
    ++number;
  }
  // The chapters the autopilot takes, one after the other as it completes them.
  std::vector<int> written;
  std::vector<int> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].writes) expected.push_back(static_cast<int>(i) + 1);
  }
  while (const auto next = host->find_next_unwritten_chapter(novel())) {
    written.push_back(next->number);
    if (written.size() > cases.size()) break;
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT OR REPLACE INTO chapters (id, novel_id, number, content, status) VALUES (?, 'n1', "
        "?, "
        "'写完', 'completed')",
        nlohmann::json::array({"c" + std::to_string(next->number), next->number}));
    connection.commit();
  }
  EXPECT_EQ(written, expected);
  // What is left is the author's and the finished: the act counts as
  // written, so the book goes on to its next act instead of looping here.
  EXPECT_TRUE(host->current_act_fully_written(novel()));
  EXPECT_EQ(chapter(4), "二十二个字的草稿，作者自己写的开头段落。|draft|0");
}

TEST_F(DaemonHostChaptersTest, TheAutopilotsDraftTextIsMarkedAsItsOwnAndItsCompletionIsNot) {
  const auto store = [this](int number, const std::string& text, const std::string& status) {
    host->upsert_chapter_content(
        novel(), StoryNode("", "n1", NodeType::kChapter, number, "", number), text, status);
  };
  store(1, "第一拍", "draft");  // a new row
  EXPECT_EQ(mark(1), "1");
  store(1, "第一拍\n\n第二拍", "draft");  // an update
  EXPECT_EQ(mark(1), "1");
  store(1, "整章", "completed");
  EXPECT_EQ(mark(1), "0");
  EXPECT_EQ(chapter(1), "整章|completed|2");
}

TEST(DaemonHostParentVolumeTest, TheFirstVolumeWithRoomElseTheLast) {
  const auto volume = [](const std::string& id, int number) {
    return StoryNode(id, "n1", NodeType::kVolume, number, "卷", number);
  };
  const auto acts_under = [](const std::string& volume_id, int count,
                             std::vector<StoryNode>& acts) {
    for (int i = 0; i < count; ++i) {
      StoryNode act(volume_id + "-a" + std::to_string(i), "n1", NodeType::kAct,
                    static_cast<int>(acts.size()) + 1, "幕", 0);
      act.parent_id = volume_id;
      acts.push_back(act);
    }
  };
  const std::vector<StoryNode> volumes = {volume("v1", 1), volume("v2", 2)};
  std::vector<StoryNode> acts;
  acts_under("v1", 3, acts);
  acts_under("v2", 1, acts);
  EXPECT_EQ(DaemonHost::find_parent_volume_for_new_act(volumes, acts, 3, "n1")->id, "v2");
  acts_under("v2", 2, acts);
  EXPECT_EQ(DaemonHost::find_parent_volume_for_new_act(volumes, acts, 3, "n1")->id, "v2")
      << "both full: the last";
  EXPECT_FALSE(DaemonHost::find_parent_volume_for_new_act({}, acts, 3, "n1").has_value());
}

// The act-planning stage reads the tree before it asks any model: chapter
// nodes already there go straight to writing, a tree without volumes goes
// back to macro planning, and volumes without acts get their first act.
// Without a planning service no plan can be made, so a pass that needs one
// fails its step (for the router to count) and calls no model.
TEST_F(DaemonHostChaptersTest, ActPlanningFollowsTheTreeBeforeAnyModelCall) {
  const struct {
    const char* name;
    bool volume;
    bool act;
    bool chapter_nodes;
    domain::NovelStage stage;
    int current_act;
    bool fails;
  } cases[] = {
      {"chapter nodes present", true, true, true, domain::NovelStage::kWriting, 0, false},
      {"no volume", false, false, false, domain::NovelStage::kMacroPlanning, 0, false},
      {"volumes without acts", true, false, false, domain::NovelStage::kActPlanning, 0, true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    db_->get_connection().execute("DELETE FROM story_nodes", nlohmann::json::array());
    db_->get_connection().commit();
    if (item.volume) node("v1", NodeType::kVolume, 1);
    if (item.act) node("a1", NodeType::kAct, 1, "v1");
    if (item.chapter_nodes) node("ch1", NodeType::kChapter, 1, "a1");
    domain::Novel book = novel();
    book.autopilot_status = domain::AutopilotStatus::kRunning;
    book.current_stage = domain::NovelStage::kActPlanning;
    book.auto_approve_mode = true;
    if (!item.volume) book.current_act = 2;
    if (item.fails) {
      EXPECT_ANY_THROW(run_act_planning(*host, book));
    } else {
      EXPECT_NO_THROW(run_act_planning(*host, book));
    }
    EXPECT_EQ(book.current_stage, item.stage);
    EXPECT_EQ(book.current_act, item.current_act);
    EXPECT_EQ(book.consecutive_error_count, 0) << "the router counts";
    if (item.volume && !item.act) {
      const auto first = nodes->get_by_id("act-n1-1");
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->title, "第一幕 · 开端");
      EXPECT_EQ(first->parent_id, "v1");
      EXPECT_GT(first->suggested_chapter_count.value_or(0), 0);
    }
  }
}

// A pass without a usable act plan fails its step and keeps the act for the
// next try; the router counts it, and three in a row suspend the book.
TEST_F(DaemonHostChaptersTest, AnActPlanningPassWithoutAPlanFailsItsStepAndKeepsTheAct) {
  node("v1", NodeType::kVolume, 1);
  node("a1", NodeType::kAct, 1, "v1");
  domain::Novel book = novel();
  book.autopilot_status = domain::AutopilotStatus::kRunning;
  book.current_stage = domain::NovelStage::kActPlanning;
  EXPECT_ANY_THROW(run_act_planning(*host, book));
  EXPECT_EQ(book.autopilot_status, domain::AutopilotStatus::kRunning);
  EXPECT_EQ(book.current_stage, domain::NovelStage::kActPlanning);
  EXPECT_TRUE(nodes->get_by_id("a1").has_value());
}

// The plan ends at the target: an act after the target's last chapter is
// not planned, and the book is done without a model call or an empty row.
TEST_F(DaemonHostChaptersTest, NoActIsPlannedPastTheTarget) {
  node("v1", NodeType::kVolume, 1);
  node("a1", NodeType::kAct, 1, "v1");
  node("a2", NodeType::kAct, 2, "v1");
  domain::Novel book = novel();
  for (int number = 1; number <= book.target_chapters; ++number) {
    node("ch" + std::to_string(number), NodeType::kChapter, number, "a1");
  }
  book.autopilot_status = domain::AutopilotStatus::kRunning;
  book.current_stage = domain::NovelStage::kActPlanning;
  book.current_act = 1;
  book.auto_approve_mode = true;
  EXPECT_NO_THROW(run_act_planning(*host, book));
  EXPECT_EQ(book.current_stage, domain::NovelStage::kCompleted);
  EXPECT_EQ(book.autopilot_status, domain::AutopilotStatus::kStopped);
  EXPECT_TRUE(nodes->get_children("a2").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 0);
}

// Answers every call with one summary text, counting the calls.
class CountingModel final : public domain::LLMService {
 public:
  domain::GenerationResult generate(const domain::Prompt&,
                                    const domain::GenerationConfig&) override {
    ++calls;
    return domain::GenerationResult("前情回顾", domain::TokenUsage(1, 1));
  }
  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&,
                       const domain::TextSink&) override {
    ++calls;
  }
  int calls = 0;
};

// After an audit the host asks for a checkpoint summary every twentieth
// completed chapter only.
TEST_F(DaemonHostChaptersTest, CheckpointSummariesFallOnTheTwentiethChapters) {
  for (int number = 1; number <= 41; ++number)
    row(number, "正文" + std::to_string(number), "completed");
  CountingModel model;
  persistence::SqliteChapterRepository chapters(*db_);
  DaemonDependencies deps;
  deps.volume_summary_service =
      std::make_shared<application::VolumeSummaryService>(model, *gateway_, *nodes, &chapters);
  auto summarising = make_host(std::move(deps));
  const struct {
    int completed;
    int calls;
  } cases[] = {{40, 1}, {41, 0}, {20, 1}, {0, 0}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.completed);
    model.calls = 0;
    summarising->maybe_generate_summaries(novel(), item.completed);
    EXPECT_EQ(model.calls, item.calls);
  }
}

}  // namespace
}  // namespace vellumor::engine::autopilot
