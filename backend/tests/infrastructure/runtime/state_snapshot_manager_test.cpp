// Snapshot files and the crash-safe chapter transaction over a real database file.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/runtime/snapshots/atomic_state_transaction.h"
#include "infrastructure/runtime/snapshots/state_snapshot_manager.h"
#include "support/logging/log_capture.h"
#include "support/temp_dir.h"

namespace vellumor::runtime {
namespace {

// Exercises the snapshot files, the chapter transaction and the recovery check against a database
// file in a temporary directory. `db_` is the tests' own handle for preparing and inspecting rows,
// while the classes under test are given the path. `snapshots_` has an empty database path and
// serves the tests that only touch files; `manager()` builds one that can read the database. Both
// use the same directory and take their time from `now_`, so a test ages a snapshot by changing
// that number.
class StateSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = (dir_ / "data" / "vellumor.db").string();
    // Has to come before the database is opened: SQLite creates a missing file but not a missing
    // directory.
    std::filesystem::create_directories(dir_ / "data");
    db_ = &persistence::get_database(db_path_);
  }

  void exec(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    auto& connection = db_->get_connection();
    connection.execute(sql, params);
    connection.commit();
  }
  // Gives a JSON null when no row matches.
  nlohmann::json row(const std::string& sql) {
    auto found = db_->fetch_one(sql);
    return found ? *found : nlohmann::json();
  }
  // The word count is passed in and unrelated to the short text, so a test can claim 2400 words
  // without writing them.
  void add_chapter(int number, int words, const std::string& status = "draft") {
    exec(
        "INSERT INTO chapters (id, novel_id, number, content, status, word_count) VALUES (?, 'n1', "
        "?, ?, ?, ?)",
        {"c" + std::to_string(number), number, "正文" + std::to_string(number), status, words});
  }

  TempDir dir_;
  std::string db_path_;
  persistence::DatabaseConnection* db_ = nullptr;
  double now_ = 1'000'000.0;
  // Initialized before `SetUp` fills `db_path_`, hence the literal empty path; `manager()` is
  // called from test bodies, when the path is known.
  StateSnapshotManager snapshots_{"", dir_ / "snapshots", [this] { return now_; }};
  StateSnapshotManager manager() {
    return StateSnapshotManager(db_path_, dir_ / "snapshots", [this] { return now_; });
  }
};

TEST_F(StateSnapshotTest, TransactionWritesAllChangesOrNone) {
  exec("INSERT INTO novels (id, title) VALUES ('n1', '书')");
  {
    AtomicStateTransaction transaction(db_path_, "n1");
    transaction.save_chapter_content(1, "第一章的正文");
    transaction.save_beat_index(3);
    transaction.save_stage("writing");
    EXPECT_TRUE(transaction.commit());
    EXPECT_FALSE(transaction.commit()) << "a second commit";
  }
  auto chapter = row("SELECT id, content, status, word_count FROM chapters WHERE number = 1");
  EXPECT_FALSE(chapter["id"].is_null()) << "a new chapter row gets an id";
  // "第一章的正文" has six characters, and each counts as one word.
  EXPECT_EQ(chapter["word_count"], 6);
  EXPECT_EQ(row("SELECT current_beat_index, current_stage FROM novels").dump(),
            R"({"current_beat_index":3,"current_stage":"writing"})");

  {
    AtomicStateTransaction transaction(db_path_, "n1");
    transaction.save_chapter_content(1, "改写");
    transaction.rollback();
    EXPECT_FALSE(transaction.commit()) << "commit after rollback";
  }
  {
    // Neither committed nor rolled back: leaving the scope must discard the change, so "completed"
    // must not appear in the last check.
    AtomicStateTransaction abandoned(db_path_, "n1");
    abandoned.save_stage("completed");
  }
  {
    // Makes every later update of the stage fail. The chapter saved in the same transaction must
    // then vanish with it, which the zero count for chapter 2 confirms.
    exec(
        "CREATE TRIGGER refuse_stage BEFORE UPDATE OF current_stage ON novels BEGIN SELECT "
        "RAISE(ABORT, 'no'); END");
    AtomicStateTransaction failing(db_path_, "n1");
    failing.save_chapter_content(2, "第二章");
    failing.save_stage("reviewing");
    // Set up before the commit so that it catches the message the commit logs.
    LogCapture log;
    EXPECT_FALSE(failing.commit());
    EXPECT_TRUE(log.contains("[AtomicTransaction] 提交失败"));
  }
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM chapters WHERE number = 2")["n"], 0);
  EXPECT_EQ(row("SELECT content FROM chapters WHERE number = 1")["content"], "第一章的正文");
  EXPECT_EQ(row("SELECT current_stage FROM novels")["current_stage"], "writing");
}

TEST_F(StateSnapshotTest, DatabaseSnapshotHoldsTheNovelAndItsRecentChapters) {
  struct Case {
    int auto_chapters;
    int first;
  };
  // With 12 automatic chapters the list starts at 7, five below. With 3 there are not five below,
  // so it starts at the lowest chapter, 0.
  for (const auto& c : {Case{3, 0}, Case{12, 7}}) {
    // Both passes insert the same ids, so the tables have to be emptied first.
    exec("DELETE FROM chapters");
    exec("DELETE FROM novels");
    exec(
        "INSERT INTO novels (id, title, current_auto_chapters, current_beat_index) VALUES ('n1', "
        "'书', ?, 2)",
        {c.auto_chapters});
    for (int n = 0; n <= 12; ++n) add_chapter(n, 100 * n);
    auto snapshots = manager();
    ASSERT_TRUE(snapshots.save_snapshot("n1"));
    auto file = snapshots.restore_snapshot("n1").value();
    EXPECT_EQ(file["novel"]["title"], "书");
    EXPECT_EQ(file["recent_chapters"][0]["number"], c.first) << c.auto_chapters;
    EXPECT_EQ(file["recent_chapters"][0]["current_beat_index"], 2);
    EXPECT_EQ(file["timestamp"], now_);
    // Looks at the raw file, because a parsed value would be the same whether or not the
    // characters were written as escapes.
    EXPECT_NE(read_file(dir_ / "snapshots" / "n1.json").find("\"书\""), std::string::npos)
        << "unescaped";
    // No temporary file may be left beside the finished snapshot.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "snapshots" / "n1.tmp"));
  }
  EXPECT_FALSE(manager().save_snapshot("missing"));
  EXPECT_EQ(manager().restore_snapshot("missing"), std::nullopt);
}

TEST_F(StateSnapshotTest, SharedRecordIsIgnoredOnceOlderThanAnHour) {
  ASSERT_TRUE(snapshots_.sync_shared_state_to_disk({{"current_stage", "writing"}}, "n1"));
  // Exactly 3600 seconds old is still accepted; one second more and the record is ignored.
  now_ += 3600;
  EXPECT_EQ(snapshots_.restore_shared_state_from_disk("n1"),
            nlohmann::json({{"current_stage", "writing"}}));
  now_ += 1;
  LogCapture log;
  EXPECT_EQ(snapshots_.restore_shared_state_from_disk("n1"), std::nullopt);
  EXPECT_TRUE(log.contains("[StateSnapshot] 快照已过期，忽略: n1"));
}

TEST_F(StateSnapshotTest, UnsafeNovelIdsAreRefusedBeforeAnyFileIsTouched) {
  // A readable snapshot one level above the directory: if "../secret" were used as a path, the
  // restore would find it and the delete would remove it.
  dir_.write("secret.json", R"({"timestamp": 1})");
  for (const std::string& id : std::vector<std::string>{"../secret", "a/b", "a\\b", "..", "a\nb",
                                                        std::string("a\0b", 3), ""}) {
    EXPECT_FALSE(is_safe_snapshot_id(id));
    EXPECT_FALSE(snapshots_.sync_shared_state_to_disk({}, id));
    EXPECT_EQ(snapshots_.restore_snapshot(id), std::nullopt);
    EXPECT_FALSE(snapshots_.delete_snapshot(id));
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "secret.json"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "snapshots"));
  // Colons and non-ASCII characters are allowed; the rule is not limited to plain letters.
  EXPECT_TRUE(is_safe_snapshot_id("novel:一号"));
}

TEST_F(StateSnapshotTest, HousekeepingListsDeletesAndCleansOldFiles) {
  snapshots_.sync_shared_state_to_disk({}, "n1");
  // Ages are measured from `now_`, 1,000,000: this file is 0 seconds old, while n2 at 900,000 is
  // 100,000 seconds old, past the 86,400 of a day.
  dir_.write("snapshots/n1.json", R"({"timestamp": 1000000})");
  dir_.write("snapshots/n2.json", R"({"timestamp": 900000})");
  dir_.write("snapshots/broken.json", "{");
  auto listed = snapshots_.list_snapshots();
  // Directory order is unspecified, so the names are sorted before comparing. The shared record of
  // n1 is not listed as a snapshot of its own.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"broken", "n1", "n2"}));
  EXPECT_EQ(snapshots_.cleanup_old_snapshots(24.0), 1)
      << "n2 is older than a day; broken is skipped";
  EXPECT_TRUE(snapshots_.delete_snapshot("n1"));
  // Deleting a novel's snapshot removes its shared record too, so the second delete finds nothing
  // and reports false.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "snapshots" / "n1_shared.json"));
  EXPECT_FALSE(snapshots_.delete_snapshot("n1"));
}

TEST_F(StateSnapshotTest, RecoveryReportsDraftsShorterThanTheirSnapshot) {
  exec("INSERT INTO novels (id, title, current_auto_chapters) VALUES ('n1', '书', 3)");
  add_chapter(1, 2400);
  add_chapter(2, 1800);
  auto snapshots = manager();
  ASSERT_TRUE(snapshots.save_snapshot("n1"));
  // Shrinks chapter 1 after the snapshot was taken. Chapter 2 keeps its 1800 words and must not be
  // reported.
  exec("UPDATE chapters SET word_count = 1800 WHERE number = 1");
  ChapterAftermathRecovery recovery(db_path_, snapshots);
  auto findings = recovery.recover_incomplete_chapters("n1");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(
      findings[0].dump(),
      R"({"chapter_number":1,"reason":"snapshot_newer","db_word_count":1800,"snapshot_word_count":2400})");
  EXPECT_TRUE(recovery.recover_incomplete_chapters("other").empty());

  // With no shared record yet, the text comes from the chapter's row.
  EXPECT_EQ(recovery.get_continuation_context("n1", 2), "正文2");
  snapshots.sync_shared_state_to_disk({{"_cached_chapter_content", "缓存的正文"}}, "n1");
  EXPECT_EQ(recovery.get_continuation_context("n1", 2), "缓存的正文");
  // Cached text wins over the row and is returned whatever the chapter number; chapter 9 has no
  // row at all. Once the snapshot is deleted, neither source is left.
  EXPECT_EQ(recovery.get_continuation_context("n1", 9), "缓存的正文");
  snapshots.delete_snapshot("n1");
  EXPECT_EQ(recovery.get_continuation_context("n1", 9), std::nullopt);
}

}  // namespace
}  // namespace vellumor::runtime
