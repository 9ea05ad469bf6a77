/*
 * Exercises the files that keep a chapter's text on disk while it is being written, one for each
 * novel and chapter, such as n1_ch3.draft. Text is appended piece by piece or replaced as a whole,
 * and a separate note of the beat count lives and goes with its draft. The novel id becomes part
 * of the file name, so ids that could lead out of the folder are refused. Each test works in a
 * temporary folder of its own.
 */
#include <gtest/gtest.h>

#include "infrastructure/runtime/drafts/chapter_draft_files.h"
#include "support/logging/log_capture.h"
#include "support/temp_dir.h"

namespace vellumor::runtime {
namespace {

TEST(ChapterDraftFilesTest, AppendsPiecesExactlyAndIgnoresBlankText) {
  TempDir dir;
  ChapterDraftFiles drafts(dir / "drafts");
  drafts.append_chunk("n1", 3, " \n\t");
  EXPECT_FALSE(std::filesystem::exists(dir / "drafts" / "n1_ch3.draft"));
  drafts.append_chunk("n1", 3, "第一拍");
  // Blank lines at the start of a piece with text are kept, since they separate the beats; only a
  // wholly blank piece is ignored.
  drafts.append_chunk("n1", 3, "\n\n第二拍");
  EXPECT_EQ(read_file(dir / "drafts" / "n1_ch3.draft"), "第一拍\n\n第二拍");
  EXPECT_EQ(drafts.read_draft("n1", 3), std::optional<std::string>("第一拍\n\n第二拍"));
  drafts.fsync_draft("n1", 3);
  drafts.delete_draft("n1", 3);
  EXPECT_EQ(drafts.read_draft("n1", 3), std::nullopt);
  drafts.delete_draft("n1", 3);  // a missing file is fine
}

TEST(ChapterDraftFilesTest, AReplacedDraftHoldsTheNewTextAloneAndBlankTextDeletesIt) {
  TempDir dir;
  ChapterDraftFiles drafts(dir / "drafts");
  drafts.append_chunk("n1", 3, "第一拍。\n\n第二拍。半句");
  drafts.replace_draft("n1", 3, "第一拍。\n\n第二拍。");
  EXPECT_EQ(read_file(dir / "drafts" / "n1_ch3.draft"), "第一拍。\n\n第二拍。");
  // Exactly one entry: replacing must leave no helper file beside the draft.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "drafts"),
                          std::filesystem::directory_iterator()),
            1);
  drafts.replace_draft("n1", 3, " \n");
  EXPECT_FALSE(std::filesystem::exists(dir / "drafts" / "n1_ch3.draft"));
  // Joined to the folder unchecked, this id would name x_ch3.draft one level up, which is where
  // the next line looks.
  drafts.replace_draft("../x", 3, "正文");
  EXPECT_FALSE(std::filesystem::exists(dir / "x_ch3.draft"));
}

// The count of beats a draft holds, for a restart after a kill: a beat
// appended but not yet noted still counts, so it is not written twice.
TEST(ChapterDraftFilesTest, TheBeatCountFollowsTheFileThroughAKillBetweenAppendAndNote) {
  TempDir dir;
  ChapterDraftFiles drafts(dir / "drafts");
  drafts.append_chunk("n1", 3, "第一拍。");
  // No count is given even though the draft has text, so a caller can tell "not known" from a
  // number.
  EXPECT_EQ(drafts.beats_in_draft("n1", 3), std::nullopt) << "no note yet";
  drafts.record_beats("n1", 3, 1);
  EXPECT_EQ(drafts.beats_in_draft("n1", 3), 1);
  // The note still says 1, but the draft has grown since it was made, so the count is 1 + 1 = 2.
  drafts.append_chunk("n1", 3, "\n\n第二拍。");
  EXPECT_EQ(drafts.beats_in_draft("n1", 3), 2) << "appended, the kill came before the note";
  // Noting the second beat afterwards must not count it again: the answer stays 2.
  drafts.record_beats("n1", 3, 2);
  EXPECT_EQ(drafts.beats_in_draft("n1", 3), 2);
  drafts.delete_draft("n1", 3);
  EXPECT_EQ(drafts.beats_in_draft("n1", 3), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "drafts")) << "the note goes with its draft";
}

TEST(ChapterDraftFilesTest, RefusesNovelIdsThatWouldLeaveTheFolder) {
  TempDir dir;
  ChapterDraftFiles drafts(dir / "drafts");
  LogCapture log;
  // The empty id and the backslash are refused along with the plain parent paths, and path_for
  // then gives no path at all.
  for (const char* id : {"", "..", "../x", "a/b", "a\\b"}) {
    SCOPED_TRACE(id);
    drafts.append_chunk(id, 1, "正文");
    EXPECT_EQ(drafts.path_for(id, 1), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x_ch1.draft"));
  EXPECT_TRUE(log.contains("[AOF] 拒绝不安全的小说 ID 作为草稿文件名"));
}

// Fault: ':' was refused although novel ids may hold it, so such a novel's
// beats were never kept and a crash lost them.
TEST(ChapterDraftFilesTest, KeepsDraftsOfEveryIdANovelMayHave) {
  TempDir dir;
  ChapterDraftFiles drafts(dir / "drafts");
  // A dot inside a name is fine; it is ".." as a whole id that is refused.
  for (const char* id : {"卷:一", "a.b", "长夜 2"}) {
    SCOPED_TRACE(id);
    drafts.append_chunk(id, 2, "正文");
    EXPECT_EQ(drafts.read_draft(id, 2), std::optional<std::string>("正文"));
  }
}

}  // namespace
}  // namespace vellumor::runtime
