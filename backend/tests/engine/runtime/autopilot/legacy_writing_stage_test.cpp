// The beat-by-beat writer over a real SQLite file with instant fakes for the
// context builder and the prose: one pass from the chapter lookup to the
// completed row, a stop between beats, the restarts of an exhausted short
// chapter, and the preparation's early ends.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"
#include "application/chapter_craft/services/beat_bridge.h"
#include "application/ports/generation_services.h"
#include "domain/novel/novel.h"
#include "domain/structure/story_node.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/legacy_writing_rules.h"
#include "engine/runtime/autopilot/legacy_writing_stage.h"
#include "engine/runtime/autopilot/stage_failure.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/runtime/drafts/chapter_draft_files.h"
#include "infrastructure/runtime/drafts/draft_recovery.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;
using domain::NodeType;
using domain::NovelStage;

// One beat per plan atom (the outline's own beat without a plan), prompts
// naming the beat.
class FakeBeatContextBuilder final : public application::ports::ContextBuilder {
 public:
  std::string build_context(const std::string&, int, const std::string&, int,
                            const std::optional<nlohmann::ordered_json>&) override {
    return "上下文";
  }
  application::ports::StructuredContext build_structured_context(
      const std::string&, int, const std::string&, int,
      const std::optional<nlohmann::ordered_json>&) override {
    return {};
  }
  std::string build_voice_anchor_system_section(const std::string&) override { return ""; }
  std::vector<application::chapter_craft::Beat> magnify_outline_to_beats(
      const application::ports::MagnifyRequest& request) override {
    std::vector<application::chapter_craft::Beat> beats;
    const auto* plan = request.execution_plan;
    const bool adopted =
        plan && plan->provenance.value("mode", std::string()) == "autopilot_invocation_adopted";
    const int count = adopted ? static_cast<int>(plan->atoms.size()) : beat_count;
    for (int i = 0; i < count; ++i) {
      application::chapter_craft::Beat beat;
      beat.description = adopted ? plan->atoms[static_cast<std::size_t>(i)].intent
                                 : "节拍" + std::to_string(i + 1);
      beat.target_words = request.target_chapter_words / std::max(count, 1);
      beat.focus =
          static_cast<std::size_t>(i) < foci.size() ? foci[static_cast<std::size_t>(i)] : "sensory";
      beats.push_back(beat);
    }
    return beats;
  }
  std::string build_beat_prompt(const application::chapter_craft::Beat& beat, int index, int total,
                                const application::chapter_craft::BeatBridge* bridge) override {
    const std::string own = "写第" + std::to_string(index + 1) + "/" + std::to_string(total) +
                            "拍：" + beat.description;
    return bridge ? "【桥】" + bridge->narrative_momentum + "\n\n" + own : own;
  }
  int estimate_tokens(std::string_view text) const override {
    return static_cast<int>(text.size() / 3);
  }

  int beat_count = 4;
  std::vector<std::string> foci;  // by beat; "sensory" past its end
};

// The persistence queue runs too: the start-up replay of draft files writes
// through it.
class LegacyWritingStageTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    add_novel("n1", "running");
    nodes = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    DaemonDependencies deps;
    deps.story_node_repo = nodes;
    DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = dict;
    io.push_command = [this](std::string_view type, const nlohmann::json& payload) {
      if (type != "execute_sql" && type != "execute_sql_txn_batch") return false;
      ++row_writes;
      auto& connection = db_->get_connection();
      for (const auto& operation :
           type == "execute_sql" ? nlohmann::json::array({payload}) : payload["operations"]) {
        connection.execute(operation["sql"].get<std::string>(), operation["params"]);
      }
      connection.commit();
      return true;
    };
    host = std::make_unique<DaemonHost>(deps, io);
    builder = std::make_shared<FakeBeatContextBuilder>();
    services.context_builder = builder;
    services.drafts_folder = dir_.path() / "drafts";
    services.write_prose = [this](DaemonHost&, domain::Novel&, const BeatProseRequest& request) {
      prompts.push_back(request.beat_prompt);
      return prose ? prose(request) : std::string("雨落在渡口的石阶上，船夫收起了缆绳。");
    };
    nodes->save(domain::StoryNode("v1", "n1", NodeType::kVolume, 1, "第一卷", 1));
    domain::StoryNode act("a1", "n1", NodeType::kAct, 1, "第一幕", 1);
    act.parent_id = "v1";
    nodes->save(act);
    domain::StoryNode chapter("c1", "n1", NodeType::kChapter, 1, "第一章", 1);
    chapter.parent_id = "a1";
    chapter.outline = "船夫在渡口等一封迟到的信。";
    nodes->save(chapter);
  }

  domain::Novel book(int target_words) {
    domain::Novel made(domain::NovelId("n1"), "书", "作者", 10);
    made.autopilot_status = domain::AutopilotStatus::kRunning;
    made.current_stage = NovelStage::kWriting;
    made.target_words_per_chapter = target_words;
    return made;
  }
  Json chapter_row() {
    auto row =
        db_->get_connection()
            .execute("SELECT content, status FROM chapters WHERE novel_id = 'n1' AND number = 1",
                     nlohmann::json::array())
            .fetchone();
    return row ? Json(*row) : Json(nullptr);
  }
  std::filesystem::path draft_path() const { return dir_.path() / "drafts" / "n1_ch1.draft"; }
  std::string draft_text() const {
    std::ifstream in(draft_path());
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void set_stored_status(const char* status) {
    auto& connection = db_->get_connection();
    connection.execute("UPDATE novels SET autopilot_status = ? WHERE id = 'n1'",
                       nlohmann::json::array({status}));
    connection.commit();
  }

  std::shared_ptr<runtime::LocalSharedDict> dict = std::make_shared<runtime::LocalSharedDict>();
  std::shared_ptr<persistence::SqliteStoryNodeRepository> nodes;
  std::unique_ptr<DaemonHost> host;
  std::shared_ptr<FakeBeatContextBuilder> builder;
  LegacyWritingServices services;
  std::function<std::string(const BeatProseRequest&)> prose;
  std::vector<std::string> prompts;
  int row_writes = 0;
};

TEST_F(LegacyWritingStageTest, AChapterIsWrittenBeatByBeatAndCompleted) {
  domain::Novel novel = book(60);
  prose = [](const BeatProseRequest& request) {
    return "第" + std::to_string(*request.beat_index + 1) + "拍的正文写在这里，句子完整。";
  };
  run_legacy_writing(*host, novel, services);

  const Json row = chapter_row();
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["content"],
            "第1拍的正文写在这里，句子完整。\n\n第2拍的正文写在这里，句子完整。\n\n"
            "第3拍的正文写在这里，句子完整。\n\n第4拍的正文写在这里，句子完整。");
  EXPECT_FALSE(std::filesystem::exists(draft_path()));
  EXPECT_EQ(novel.current_stage, NovelStage::kAuditing);
  EXPECT_EQ(novel.current_auto_chapters, 1);
  EXPECT_EQ(novel.current_beat_index, 0);
  EXPECT_FALSE(novel.beats_completed);
  const auto pending = host->pending_chapter_micro_beats().find({"n1", 1});
  ASSERT_NE(pending, host->pending_chapter_micro_beats().end());
  EXPECT_EQ(pending->second.size(), 4u);
  EXPECT_EQ(pending->second[0]["location_id"], "");
  // Each prompt carries the conductor's instruction ahead of the beat prompt.
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_NE(prompts[0].find("写第1/4拍"), std::string::npos);
  const Json live = host->shared_record("n1");
  EXPECT_EQ(live["writing_substep"], "chapter_persist");
  EXPECT_EQ(live["total_beats"], 4);
  EXPECT_EQ(live["current_stage"], "auditing");
}

// A stop before the third beat keeps the two written beats as a draft (in
// the row and in the file) and the position at beat 3; the next pass writes
// beats 3 and 4 only.
TEST_F(LegacyWritingStageTest, AStopBetweenBeatsResumesAfterTheWrittenOnes) {
  domain::Novel novel = book(20);
  prose = [this](const BeatProseRequest& request) {
    if (*request.beat_index == 1) set_stored_status("stopped");
    return "第" + std::to_string(*request.beat_index + 1) + "拍。";
  };
  run_legacy_writing(*host, novel, services);
  EXPECT_EQ(novel.current_beat_index, 2);
  EXPECT_EQ(chapter_row()["content"], "第1拍。\n\n第2拍。");
  EXPECT_EQ(chapter_row()["status"], "draft");
  EXPECT_EQ(draft_text(), "第1拍。\n\n第2拍。");

  set_stored_status("running");
  novel.autopilot_status = domain::AutopilotStatus::kRunning;
  prompts.clear();
  run_legacy_writing(*host, novel, services);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[0].find("写第3/4拍"), std::string::npos);
  EXPECT_EQ(chapter_row()["content"], "第1拍。\n\n第2拍。\n\n第3拍。\n\n第4拍。");
  EXPECT_EQ(chapter_row()["status"], "completed");
  EXPECT_FALSE(std::filesystem::exists(draft_path()));
}

// A stop whose draft ends in a half sentence: the stored draft is cut back
// to its last sentence end only when that end lies beyond 40 % of the text.
TEST_F(LegacyWritingStageTest, AStoppedDraftIsCutBackToASentenceEndOnlyPastTwoFifths) {
  struct Case {
    const char* label;
    std::string first;
    std::string second;
    std::string stored;
  };
  const Case kCases[] = {
      {"end beyond two fifths", "甲乙丙丁戊己庚辛。", "第二拍。半句",
       "甲乙丙丁戊己庚辛。\n\n第二拍。"},
      {"end within two fifths", "短。", "这一拍写了很长却没有句号的半句话",
       "短。\n\n这一拍写了很长却没有句号的半句话"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.label);
    auto& connection = db_->get_connection();
    connection.execute("DELETE FROM chapters", nlohmann::json::array());
    connection.commit();
    set_stored_status("running");
    prose = [this, &row](const BeatProseRequest& request) {
      if (*request.beat_index == 1) set_stored_status("stopped");
      return *request.beat_index == 0 ? row.first : row.second;
    };
    domain::Novel novel = book(200);
    run_legacy_writing(*host, novel, services);
    EXPECT_EQ(novel.current_beat_index, 2);
    EXPECT_EQ(chapter_row()["content"], row.stored);
    EXPECT_EQ(chapter_row()["status"], "draft");
    // The crash copy holds what was stored: a restart's replay keeps the cut.
    EXPECT_EQ(draft_text(), row.stored);
    runtime::recover_all_drafts(runtime::ChapterDraftFiles(dir_.path() / "drafts"), *db_);
    EXPECT_EQ(chapter_row()["content"], row.stored);
    std::filesystem::remove(draft_path());
  }
}

// A crash during the third beat: the two written beats are only in the
// draft file. The start-up replay puts them into the row and moves the
// position past the first beat, and the next pass continues from there
// without writing the chapter again from its first beat.
TEST_F(LegacyWritingStageTest, ACrashAfterTwoBeatsResumesFromTheReplayedDraft) {
  domain::Novel novel = book(60);
  prose = [](const BeatProseRequest& request) -> std::string {
    if (*request.beat_index == 2) throw std::runtime_error("进程在第三拍中途退出");
    return "第" + std::to_string(*request.beat_index + 1) + "拍的正文写在这里，句子完整。";
  };
  EXPECT_THROW(run_legacy_writing(*host, novel, services), std::runtime_error);
  const std::string crashed = draft_text();
  EXPECT_EQ(crashed, "第1拍的正文写在这里，句子完整。\n\n第2拍的正文写在这里，句子完整。");
  EXPECT_FALSE(chapter_row().is_object());

  EXPECT_EQ(runtime::recover_all_drafts(runtime::ChapterDraftFiles(dir_.path() / "drafts"), *db_),
            1);
  EXPECT_EQ(chapter_row()["content"], crashed);
  EXPECT_EQ(chapter_row()["status"], "draft");
  const long long resumed_at = count("SELECT current_beat_index FROM novels WHERE id = 'n1'");
  EXPECT_GE(resumed_at, 1);

  domain::Novel restarted = book(60);
  restarted.current_beat_index = static_cast<int>(resumed_at);
  prose = [](const BeatProseRequest& request) {
    return "第" + std::to_string(*request.beat_index + 1) + "拍的正文写在这里，句子完整。";
  };
  prompts.clear();
  run_legacy_writing(*host, restarted, services);
  ASSERT_FALSE(prompts.empty());
  EXPECT_EQ(prompts.front().find("写第1/4拍"), std::string::npos) << prompts.front();
  const Json row = chapter_row();
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["content"].get<std::string>().rfind(crashed, 0), 0u) << row["content"];
  EXPECT_FALSE(std::filesystem::exists(draft_path()));
}

// A pass that ends inside a chapter, with the stored position ahead of the
// beats the text holds: the next pass resumes from the beats the crash copy
// holds, so the finished chapter has every beat once, in order. Each case
// leaves the first pass differently; the second pass writes every beat it
// is asked for in full.
TEST_F(LegacyWritingStageTest, AnInterruptedChapterEndsWithEveryBeatOnce) {
  const auto full = [](int index) {
    return "第" + std::to_string(index + 1) + "拍的正文写在这里，句子完整。";
  };
  struct Case {
    const char* label;
    int beats;
    // The first pass's prose of a beat; it may throw (the step fails) or stop the book.
    std::function<std::string(int)> first_pass;
    // After the first pass: the restart's replay, or a stored position set by hand.
    std::function<void(domain::Novel&)> between;
  };
  const auto replay = [this](domain::Novel& novel) {
    runtime::recover_all_drafts(runtime::ChapterDraftFiles(dir_.path() / "drafts"), *db_);
    novel.current_beat_index =
        static_cast<int>(count("SELECT current_beat_index FROM novels WHERE id = 'n1'"));
    novel.beats_completed = false;
  };
  const Case kCases[] = {
      // The row is stored every third beat: the fourth is only in the copy
      // when the fifth beat's call fails and the step saves the position.
      {"a failed call after the row's last write", 5,
       [&](int index) -> std::string {
         if (index == 4) throw std::runtime_error("模型调用失败");
         return full(index);
       },
       [](domain::Novel&) {}},
      // A stop cuts the half-written third beat back to the second's end:
      // the third is written again, not skipped.
      {"a stop that cuts the last beat away, then a restart", 4,
       [&](int index) -> std::string {
         if (index == 2) {
           set_stored_status("stopped");
           return "第3拍写到一半";
         }
         return full(index);
       },
       replay},
      // Killed during the third beat with the position already stored as 3.
      {"a crash after the position ran ahead of the copy", 4,
       [&](int index) -> std::string {
         if (index == 2) throw std::runtime_error("进程在第三拍中途退出");
         return full(index);
       },
       [](domain::Novel& novel) { novel.current_beat_index = 3; }},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.label);
    auto& connection = db_->get_connection();
    connection.execute("DELETE FROM chapters", nlohmann::json::array());
    connection.commit();
    runtime::ChapterDraftFiles(dir_.path() / "drafts").delete_draft("n1", 1);
    set_stored_status("running");
    builder->beat_count = row.beats;
    domain::Novel novel = book(row.beats * 16);
    prose = [&row](const BeatProseRequest& request) { return row.first_pass(*request.beat_index); };
    try {
      run_legacy_writing(*host, novel, services);
    } catch (const std::runtime_error&) {
      // The router counts the failed step; the next pass goes on.
    }
    row.between(novel);

    set_stored_status("running");
    novel.autopilot_status = domain::AutopilotStatus::kRunning;
    prose = [&full](const BeatProseRequest& request) { return full(*request.beat_index); };
    run_legacy_writing(*host, novel, services);
    std::string expected;
    for (int index = 0; index < row.beats; ++index) expected += (index ? "\n\n" : "") + full(index);
    const Json written = chapter_row();
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written["content"], expected);
    EXPECT_EQ(written["status"], "completed");
    EXPECT_FALSE(std::filesystem::exists(draft_path()));
  }
}

// Too short whatever happens: the exhausted chapter is cleared and written
// again from beat 0 twice; on the third exhausted pass a text that is merely
// short is completed, one under a third of its target never is: it stays the
// chapter's draft and the step fails in the words of a whole chapter that
// short. The worker's own retries fail without writing it again; the failure
// that suspends the book lets the spent restarts go, so the author's retry
// writes the chapter afresh.
TEST_F(LegacyWritingStageTest, AnExhaustedShortChapterRestartsTwiceThenCompletesOnlyAboveItsFloor) {
  prose = [](const BeatProseRequest&) { return std::string("短短的一句，"); };
  const std::string written = "短短的一句，\n\n短短的一句，\n\n短短的一句，\n\n短短的一句，";
  const auto passes_until_done = [&](domain::Novel& novel, std::vector<std::string>& outcomes) {
    for (int pass = 0; pass < 6 && novel.current_stage == NovelStage::kWriting; ++pass) {
      try {
        run_legacy_writing(*host, novel, services);
      } catch (const StageFailure& failure) {
        outcomes.push_back(std::string("failed:") + failure.what());
        return;
      }
      const Json row = chapter_row();
      outcomes.push_back(row["status"].get<std::string>() + ":" +
                         std::to_string(novel.current_beat_index) + ":" +
                         std::to_string(row["content"].get<std::string>().empty()));
    }
  };
  // write (draft, index 4), restart (cleared, index 0), write, restart, write, then the third
  // exhausted pass.
  const std::vector<std::string> cycles{"draft:4:0", "draft:0:1", "draft:4:0", "draft:0:1",
                                        "draft:4:0"};

  {
    SCOPED_TRACE("short, above the floor");
    domain::Novel novel = book(60);
    std::vector<std::string> outcomes;
    passes_until_done(novel, outcomes);
    std::vector<std::string> expected = cycles;
    expected.push_back("completed:0:0");
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(novel.current_stage, NovelStage::kAuditing);
    // Each cleared draft is a version the author can restore.
    const auto kept =
        db_->fetch_all("SELECT content, source FROM chapter_drafts WHERE chapter_number = 1",
                       nlohmann::json::array());
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& version : kept) {
      EXPECT_EQ(version["content"], written);
      EXPECT_EQ(version["source"], "autopilot_rewrite");
    }
    EXPECT_TRUE(host->beat_exhausted_rewrite_count().empty());
  }

  {
    SCOPED_TRACE("under a third of the target");
    auto& connection = db_->get_connection();
    connection.execute("DELETE FROM chapters", nlohmann::json::array());
    connection.execute("DELETE FROM chapter_drafts", nlohmann::json::array());
    connection.commit();
    domain::Novel novel = book(2500);
    std::vector<std::string> outcomes;
    passes_until_done(novel, outcomes);
    std::vector<std::string> expected = cycles;
    expected.push_back(
        "failed:第 1 章：本章正文只写出 20 字，远低于目标 2500 "
        "字（不到三分之一），没有当作写完的一章，"
        "已保留为本章草稿；请检查大纲与「模型设置」中的最大输出长度，或换用其他模型");
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(novel.current_stage, NovelStage::kWriting);
    EXPECT_EQ(chapter_row()["status"], "draft");
    EXPECT_EQ(chapter_row()["content"], written);

    // A retry of the worker's own fails at once, without a model call.
    const std::size_t asked = prompts.size();
    novel.consecutive_error_count = 1;
    EXPECT_THROW(run_legacy_writing(*host, novel, services), StageFailure);
    EXPECT_EQ(prompts.size(), asked);
    EXPECT_EQ(chapter_row()["status"], "draft");
    // The failure that suspends the book lets the restarts go: the next try clears and rewrites.
    novel.consecutive_error_count = DaemonHost::kFailureThreshold - 1;
    EXPECT_THROW(run_legacy_writing(*host, novel, services), StageFailure);
    EXPECT_TRUE(host->beat_exhausted_rewrite_count().empty());
    novel.consecutive_error_count = 0;
    run_legacy_writing(*host, novel, services);
    EXPECT_EQ(chapter_row()["content"], "");
    EXPECT_EQ(novel.current_beat_index, 0);
  }
}

// An empty answer moves past its beat without text and does not count as
// done: a long chapter with a silent beat stays a draft.
TEST_F(LegacyWritingStageTest, AnEmptyBeatAdvancesWithoutCounting) {
  domain::Novel novel = book(200);
  prose = [](const BeatProseRequest& request) {
    return *request.beat_index == 2 ? std::string("  ") : std::string(80, 'a') + "。";
  };
  run_legacy_writing(*host, novel, services);
  EXPECT_EQ(novel.current_beat_index, 4);
  EXPECT_TRUE(novel.beats_completed);
  EXPECT_EQ(chapter_row()["status"], "draft");
  EXPECT_EQ(novel.current_stage, NovelStage::kWriting);
}

// The chapter row is rewritten after every third written beat and after
// the last; the draft file takes every beat at once.
TEST_F(LegacyWritingStageTest, TheRowIsRewrittenEveryThirdBeat) {
  builder->beat_count = 7;
  domain::Novel novel = book(60);
  std::vector<std::string> rows_seen;
  prose = [&](const BeatProseRequest& request) {
    const Json row = chapter_row();
    rows_seen.push_back(row.is_object() ? row["content"].get<std::string>() : "");
    return "拍" + std::to_string(*request.beat_index + 1) + "。";
  };
  run_legacy_writing(*host, novel, services);
  EXPECT_EQ(rows_seen,
            (std::vector<std::string>{"", "", "", "拍1。\n\n拍2。\n\n拍3。",
                                      "拍1。\n\n拍2。\n\n拍3。", "拍1。\n\n拍2。\n\n拍3。",
                                      "拍1。\n\n拍2。\n\n拍3。\n\n拍4。\n\n拍5。\n\n拍6。"}));
}

// The outline the beats are written from: the knowledge base's beat
// sections in front when any is not empty, the calm-down wrapper after a
// chapter whose stored tension (0..100) reached 80.
TEST_F(LegacyWritingStageTest, TheOutlineIsWrappedByBeatSectionsAndCalmDown) {
  struct Case {
    const char* label;
    std::vector<std::string> sections;
    int last_tension;
    std::string outline;
  };
  const std::string plain = "船夫在渡口等一封迟到的信。";
  const Case kCases[] = {
      {"plain", {}, 79, plain},
      {"a flat chapter before", {"", ""}, 10, plain},
      {"beat sections",
       {"起：雨夜", "", "合：分别"},
       0,
       "【分章叙事节拍】\n起：雨夜\n合：分别\n\n【章节大纲】\n" + plain},
      {"after a climax", {}, 80, "【余韵章：高潮余波】" + plain + "。" + kBufferChapterInstruction},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.label);
    auto& connection = db_->get_connection();
    connection.execute("DELETE FROM chapters", nlohmann::json::array());
    connection.commit();
    services.knowledge_beat_sections = [&row](const std::string& novel_id, int chapter_number) {
      EXPECT_EQ(novel_id, "n1");
      EXPECT_EQ(chapter_number, 1);
      return row.sections;
    };
    std::string seen;
    prose = [&seen](const BeatProseRequest& request) {
      seen = request.outline;
      return std::string("正文。");
    };
    domain::Novel novel = book(60);
    novel.last_chapter_tension = row.last_tension;
    run_legacy_writing(*host, novel, services);
    EXPECT_EQ(seen, row.outline);
  }
}

TEST_F(LegacyWritingStageTest, PreparationEndsEarly) {
  {
    SCOPED_TRACE("target reached");
    domain::Novel novel = book(60);
    novel.target_chapters = 3;
    novel.current_auto_chapters = 3;
    run_legacy_writing(*host, novel, services);
    EXPECT_EQ(novel.current_stage, NovelStage::kCompleted);
    EXPECT_EQ(novel.autopilot_status, domain::AutopilotStatus::kStopped);
  }
  {
    SCOPED_TRACE("protective limit");
    domain::Novel novel = book(60);
    novel.max_auto_chapters = 2;
    novel.current_auto_chapters = 2;
    run_legacy_writing(*host, novel, services);
    EXPECT_EQ(novel.current_stage, NovelStage::kPausedForReview);
    EXPECT_EQ(novel.autopilot_status, domain::AutopilotStatus::kStopped);
  }
  EXPECT_FALSE(chapter_row().is_object());
  {
    SCOPED_TRACE("no volume");
    auto& connection = db_->get_connection();
    connection.execute("DELETE FROM story_nodes WHERE node_type = 'volume'",
                       nlohmann::json::array());
    connection.commit();
    domain::Novel novel = book(60);
    novel.current_act = 2;
    novel.current_chapter_in_act = 3;
    novel.current_beat_index = 2;
    run_legacy_writing(*host, novel, services);
    EXPECT_EQ(novel.current_stage, NovelStage::kMacroPlanning);
    EXPECT_EQ(novel.current_act, 0);
    EXPECT_EQ(novel.current_chapter_in_act, 0);
    EXPECT_EQ(novel.current_beat_index, 0);
    EXPECT_EQ(host->shared_record("n1")["writing_substep"], "macro_planning");
  }
}

// A plan parked for this chapter is adopted (its atoms become the beats);
// one parked for another chapter stays where it is.
TEST_F(LegacyWritingStageTest, AParkedPlanIsAdoptedOnlyForItsChapter) {
  const Json parked = {{"atoms", {"第一步", "第二步"}}};
  host->update_shared_state("n1", Json{{"autopilot_pending_chapter_number", 7},
                                       {"autopilot_pending_chapter_plan", parked}});
  domain::Novel other = book(60);
  other.autopilot_status = domain::AutopilotStatus::kRunning;
  prose = [](const BeatProseRequest&) { return std::string("正文。"); };
  run_legacy_writing(*host, other, services);
  EXPECT_EQ(host->shared_record("n1")["autopilot_pending_chapter_plan"], parked);
  EXPECT_EQ(host->shared_record("n1")["autopilot_pending_chapter_number"], 7);

  auto& connection = db_->get_connection();
  connection.execute("DELETE FROM chapters", nlohmann::json::array());
  connection.commit();
  host->update_shared_state("n1", Json{{"autopilot_pending_chapter_number", "1"}});
  domain::Novel novel = book(60);
  prompts.clear();
  run_legacy_writing(*host, novel, services);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[1].find("第二步"), std::string::npos);
  EXPECT_EQ(host->shared_record("n1")["autopilot_pending_chapter_plan"], Json::object());
  EXPECT_EQ(host->shared_record("n1")["outline_plan_mode"], "autopilot_invocation_adopted");
}

// What each beat's prompt carries in front of the builder's own text: the
// conductor's instruction first, then the transition from the previous
// beat's focus (none for the first beat), then the seam diagnosis of a
// badly joined previous beat unless a bridge into this beat was computed;
// the last beat ends with the chapter-ending hint.
TEST_F(LegacyWritingStageTest, TheBeatPromptCarriesItsTransitions) {
  builder->foci = {"dialogue", "action", "action", "suspense"};
  std::vector<std::string> bridged;
  services.beat_continuity = [](const std::string&, int, int beat_index, const std::string& prior,
                                const std::string& fresh) {
    EXPECT_EQ(prior.find(fresh), std::string::npos);
    return beat_index == 3 ? std::make_pair(0.9, std::string())
                           : std::make_pair(0.3, std::string("断裂"));
  };
  services.beat_bridge =
      [&bridged](
          const std::string& previous, const std::string& intent,
          const std::string& outline) -> std::optional<application::chapter_craft::BeatBridge> {
    bridged.push_back(intent + "|" + previous + "|" + outline);
    if (intent != "节拍4") return std::nullopt;
    application::chapter_craft::BeatBridge bridge;
    bridge.narrative_momentum = "潮水将涨";
    return bridge;
  };
  domain::Novel novel = book(60);
  prose = [](const BeatProseRequest& request) {
    return "第" + std::to_string(*request.beat_index + 1) + "拍。";
  };
  run_legacy_writing(*host, novel, services);
  ASSERT_EQ(prompts.size(), 4u);

  const std::string kTransition = "【本节拍过渡方式】";
  const std::string kFollow = "\n→ 你的第一句话必须遵循此过渡方式与前节拍衔接";
  const std::string kSeam =
      "\n【节拍衔接诊断】上一节拍衔接度=0.30，问题：断裂。本节拍开头必须特别加强衔接！\n\n";
  struct Row {
    std::string transition;  // empty: none
    bool seam_hint;
    bool bridge;
  };
  const Row kRows[] = {
      {"", false, false},
      {"对话中断/决裂 → 动作爆发（情绪升级驱动行动）", false, false},
      {"延续同一节奏，加深描写力度", true, false},
      {"动作中的意外发现 → 悬念转折", false, true},
  };
  for (std::size_t index = 0; index < 4; ++index) {
    SCOPED_TRACE("beat " + std::to_string(index + 1));
    const std::string& prompt = prompts[index];
    const Row& row = kRows[index];
    const std::size_t own = prompt.find("写第" + std::to_string(index + 1) + "/4拍");
    ASSERT_NE(own, std::string::npos) << prompt;
    EXPECT_GT(own, 0u) << "the conductor's instruction comes first: " << prompt;
    const std::size_t transition = prompt.find(kTransition);
    if (row.transition.empty()) {
      EXPECT_EQ(transition, std::string::npos) << prompt;
    } else {
      EXPECT_NE(prompt.find(kTransition + row.transition + kFollow), std::string::npos) << prompt;
      EXPECT_GT(transition, 0u) << prompt;
      EXPECT_LT(transition, own) << prompt;
    }
    const std::size_t seam = prompt.find(kSeam);
    EXPECT_EQ(seam != std::string::npos, row.seam_hint) << prompt;
    if (row.seam_hint) {
      EXPECT_LT(seam, own) << prompt;
    }
    EXPECT_EQ(prompt.find("【桥】潮水将涨\n\n写第") != std::string::npos, row.bridge) << prompt;
    EXPECT_EQ(prompt.find("这是本章最后一个节拍！章节必须在此结束：") != std::string::npos,
              index == 3)
        << prompt;
  }
  // A bridge is asked for every next beat, from the beat just written.
  EXPECT_EQ(bridged, (std::vector<std::string>{"节拍2|第1拍。|船夫在渡口等一封迟到的信。",
                                               "节拍3|第2拍。|船夫在渡口等一封迟到的信。",
                                               "节拍4|第3拍。|船夫在渡口等一封迟到的信。"}));
}

// A chapter's completed split is used again by its later passes, but only
// for the same book, chapter and outline; otherwise the split is asked for
// anew (here it answers nothing usable, so the builder's own four beats).
TEST_F(LegacyWritingStageTest, ACompletedSplitOfTheSameOutlineIsUsedAgain) {
  struct Case {
    const char* label;
    std::string novel_id;
    int chapter_number;
    std::string outline;
    std::vector<std::string> beats;
  };
  const std::string outline = "船夫在渡口等一封迟到的信。";
  const std::vector<std::string> kOwn = {"节拍1", "节拍2", "节拍3", "节拍4"};
  const Case kCases[] = {
      {"same chapter and outline", "n1", 1, outline, {"甲步", "乙步", "丙步"}},
      {"another outline", "n1", 1, "船夫离开了渡口。", kOwn},
      {"another chapter", "n1", 2, outline, kOwn},
      {"another book", "n2", 1, outline, kOwn},
  };
  int session_index = 0;
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.label);
    auto& connection = db_->get_connection();
    connection.execute("DELETE FROM chapters", nlohmann::json::array());
    connection.execute("DELETE FROM ai_adoption_decisions", nlohmann::json::array());
    connection.execute("DELETE FROM ai_invocation_sessions", nlohmann::json::array());
    const std::string id = "s" + std::to_string(++session_index);
    connection.execute(
        "INSERT INTO ai_invocation_sessions (id, operation, node_key, status, context_json, "
        "metadata_json) "
        "VALUES (?, 'autopilot.outline.partition', 'outline-beat-partition', 'completed', ?, ?)",
        nlohmann::json::array(
            {id, Json{{"novel_id", row.novel_id}, {"chapter_number", row.chapter_number}}.dump(),
             Json{{"source_outline_hash", outline_hash(row.outline)}}.dump()}));
    connection.execute(
        "INSERT INTO ai_adoption_decisions (id, session_id, decision, accept_content, "
        "accepted_content) "
        "VALUES (?, ?, 'accepted', 1, ?)",
        nlohmann::json::array({"d" + id, id, Json{{"atoms", {"甲步", "乙步", "丙步"}}}.dump()}));
    connection.commit();
    std::vector<std::string> written;
    prose = [&written](const BeatProseRequest& request) {
      written.push_back(request.beat_prompt);
      return std::string("正文。");
    };
    domain::Novel novel = book(60);
    run_legacy_writing(*host, novel, services);
    ASSERT_EQ(written.size(), row.beats.size());
    for (std::size_t index = 0; index < written.size(); ++index) {
      EXPECT_NE(written[index].find("拍：" + row.beats[index]), std::string::npos)
          << written[index];
    }
  }
}

}  // namespace
}  // namespace vellumor::engine::autopilot
