// Draft files replayed into a real database through the single writer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/runtime/drafts/chapter_draft_files.h"
#include "infrastructure/runtime/drafts/draft_recovery.h"
#include "support/logging/log_capture.h"

namespace vellumor::runtime {
namespace {

// Gives each test a database, a folder of drafts and short helpers to set up rows, run the
// recovery and look at what is left.
class DraftRecoveryTest : public QueuedWriteTest {
 protected:
  // Commits at once, because uncommitted rows would be hidden from any other connection.
  void exec(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    auto& connection = db_->get_connection();
    connection.execute(sql, params);
    connection.commit();
  }
  nlohmann::json row(const std::string& sql,
                     const nlohmann::json& params = nlohmann::json::array()) {
    // A missing row becomes a JSON null, which dumps as "null" and fails the comparison with a
    // readable message.
    auto found = db_->fetch_one(sql, params);
    return found ? *found : nlohmann::json();
  }
  int recover() { return recover_all_drafts(drafts, *db_); }
  bool draft_exists(const std::string& name) {
    return std::filesystem::exists(drafts.folder() / name);
  }

  ChapterDraftFiles drafts{dir_ / "data" / "drafts"};
};

// The writer crashed mid-chapter: its beats survive in the draft file.
TEST_F(DraftRecoveryTest, ACrashedChapterIsRebuiltFromItsDraftAndTheResumePointCorrected) {
  exec(
      "INSERT INTO novels (id, title, current_beat_index, beats_completed) VALUES ('n1', '书', 0, "
      "3)");
  // Only chapter 2 has a story node, and it supplies the id, title and outline. Chapter 3 has none
  // and falls back to a built id and a placeholder title.
  exec(
      "INSERT INTO story_nodes (id, novel_id, node_type, number, title, outline) VALUES "
      "('node-2', 'n1', 'chapter', 2, '雨夜', '大纲')");
  drafts.append_chunk("n1", 2, "第一拍。");
  drafts.append_chunk("n1", 2, "\n\n第二拍。");
  drafts.append_chunk("n1", 3, "无节点的一章。");

  LogCapture log;
  EXPECT_EQ(recover(), 2);
  // Fault: the file used to be deleted as soon as the write was queued, so a
  // write that later failed lost the prose. Returning means it is committed.
  EXPECT_FALSE(draft_exists("n1_ch2.draft"));
  // The keys come in alphabetical order and not in SELECT order, because nlohmann::json sorts
  // object keys.
  EXPECT_EQ(
      row("SELECT id, title, outline, status, content FROM chapters WHERE number = 2").dump(),
      R"({"content":"第一拍。\n\n第二拍。","id":"node-2","outline":"大纲","status":"draft","title":"雨夜"})");
  EXPECT_EQ(row("SELECT id, title FROM chapters WHERE number = 3").dump(),
            R"({"id":"chapter-n1-3","title":"第 3 章（AOF 恢复）"})");
  // Chapter 2's draft holds two beats, so the index moves from 0 to 1, while beats_completed falls
  // from 3 to 0.
  EXPECT_EQ(row("SELECT current_beat_index, beats_completed FROM novels").dump(),
            R"({"beats_completed":0,"current_beat_index":1})");
  // Characters are counted, not bytes, and the line breaks count too: 4 + 2 + 4 = 10.
  EXPECT_TRUE(log.contains("[AOF] 已恢复 .draft 到 DB: novel=n1, ch=2, 10 字"));
  EXPECT_TRUE(log.contains("[AOF] 共恢复 2 个章节的草稿数据"));
}

TEST_F(DraftRecoveryTest, AStoredChapterChangesOnlyForALongerDraft) {
  exec("INSERT INTO novels (id, current_beat_index, beats_completed) VALUES ('n1', 4, 2)");
  std::string stored_1500 = "  ";  // blanks do not count
  for (int i = 0; i < 1500; ++i) stored_1500 += "字";
  std::string draft_1200;
  for (int i = 0; i < 1200; ++i) draft_1200 += "新";
  // One chapter is longer than its draft, 1500 characters against 1200; the other is shorter, 1
  // against 5, and already completed.
  exec(
      "INSERT INTO chapters (id, novel_id, number, status, content) VALUES "
      "('long', 'n1', 1, 'draft', ?), ('done', 'n1', 2, 'completed', '短')",
      nlohmann::json::array({stored_1500}));
  drafts.append_chunk("n1", 1, draft_1200);
  drafts.append_chunk("n1", 2, "更长的正文");
  // Both drafts count as recovered, although the first leaves its chapter as it was; its file is
  // deleted all the same.
  EXPECT_EQ(recover(), 2);
  // 1500 characters and the two leading blanks: the stored text is untouched.
  EXPECT_EQ(row("SELECT length(content) AS n FROM chapters WHERE id = 'long'")["n"], 1502);
  // The longer draft replaces the text, but the chapter stays completed and does not fall back to
  // draft.
  EXPECT_EQ(row("SELECT status, content FROM chapters WHERE id = 'done'").dump(),
            R"({"content":"更长的正文","status":"completed"})");
  // The index is not lowered: it stays at 4 although each draft holds a single beat.
  EXPECT_EQ(row("SELECT current_beat_index, beats_completed FROM novels").dump(),
            R"({"beats_completed":0,"current_beat_index":4})");
  EXPECT_FALSE(draft_exists("n1_ch1.draft"));
}

TEST_F(DraftRecoveryTest, NamesAreSplitAtTheLastChAndUnreadableOnesStay) {
  // This id itself contains "_ch1". Split at the first "_ch", a_ch1_ch5 would give the novel "a";
  // split at the last, it gives "a_ch1" and chapter 5.
  exec("INSERT INTO novels (id) VALUES ('a_ch1')");
  std::filesystem::create_directories(drafts.folder());
  std::ofstream(drafts.folder() / "a_ch1_ch5.draft") << "正文";
  std::ofstream(drafts.folder() / "plain.draft") << "正文";
  std::ofstream(drafts.folder() / "n1_chX.draft") << "正文";
  std::ofstream(drafts.folder() / "empty_ch1.draft") << "  \n";
  std::ofstream(drafts.folder() / "ghost_ch1.draft") << "没有小说";
  LogCapture log;
  // Of the five files only one is recovered. Two have names that give no chapter number and stay,
  // the blank one and the one without a novel are deleted, and none of these four is counted.
  EXPECT_EQ(recover(), 1);
  EXPECT_EQ(row("SELECT novel_id, number FROM chapters").dump(),
            R"({"novel_id":"a_ch1","number":5})");
  EXPECT_TRUE(draft_exists("plain.draft"));
  EXPECT_TRUE(log.contains("[AOF] 无法解析 .draft 文件名: plain.draft"));
  EXPECT_TRUE(draft_exists("n1_chX.draft")) << "a failed file stays for the next start";
  EXPECT_FALSE(draft_exists("empty_ch1.draft"));
  // Fault: a draft of a deleted novel used to be queued anyway; the write then
  // failed at the writer where nobody saw it.
  EXPECT_FALSE(draft_exists("ghost_ch1.draft"));
  EXPECT_TRUE(log.contains("已删除孤立 .draft 文件（小说已不存在）"));
}

}  // namespace
}  // namespace vellumor::runtime
