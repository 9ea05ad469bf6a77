/*
 * Pins down what deleting one chapter does to a whole book: the later chapters and the rows that
 * refer to them by number move down one, the deleted chapter's analysis goes, its facts and drafts
 * stay, and a failure leaves everything as it was. add_book fills a novel and its side tables,
 * delete_chapter runs the repository's delete, and column turns a query result into one string to
 * compare. Seed data must be committed first, because the delete refuses to run inside an open
 * transaction. The last test sends the delete through the writer queue instead of running it
 * directly.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/foreign_keys_guard.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"

using namespace vellumor::persistence;
using nlohmann::json;
using vellumor::domain::Chapter;
using vellumor::domain::ChapterId;
using vellumor::domain::NovelId;

namespace {

// An id carries the number its chapter was made with and does not change when the chapter moves.
// Once chapter 3 is deleted, the chapter numbered 3 is still chapter-n1-4.
std::string chapter_id(const std::string& novel, int number) {
  return "chapter-" + novel + "-" + std::to_string(number);
}

// A book with `chapter_count` chapters and a row for every chapter in every
// side table the delete touches: acts of two, one and the rest chapters
// (act-1: 1-2, act-2: 3, act-3: 4..n), one triple per chapter with more
// chapters on the first, a storyline over 3..n with three milestones, and
// the novel's counters.
class ChapterDeleteTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Held for the whole test so that the delete runs at once on this connection. Without it the
    // delete would go to the writer queue.
    bypass_ = std::make_unique<SqliteWritesBypass>();
  }

  void add_book(const std::string& novel, int chapter_count) {
    add_novel(novel);
    exec(
        "UPDATE novels SET last_audit_chapter_number = ?, current_chapter_in_act = 3, "
        "current_auto_chapters = ? "
        "WHERE id = ?",
        {chapter_count, chapter_count, novel});
    // One chapter behind the end: in a book of five it starts at 4, and deleting chapter 3 must
    // bring it to 3.
    exec(
        "INSERT INTO memory_engine_state (novel_id, last_updated_chapter, updated_at) VALUES (?, "
        "?, 'old')",
        {novel, chapter_count - 1});
    exec("INSERT INTO knowledge (id, novel_id) VALUES (?, ?)", {"k-" + novel, novel});
    exec("INSERT INTO plot_arcs (id, novel_id) VALUES (?, ?)", {"pa-" + novel, novel});
    exec(
        "INSERT INTO storylines (id, novel_id, estimated_chapter_start, estimated_chapter_end) "
        "VALUES (?, ?, 3, ?)",
        {"sl-" + novel, novel, chapter_count});
    // First and last chapter of each milestone. In a book of five they are 3..3, 4..5 and 1..2, so
    // deleting chapter 3 meets one range on it, one after it and one before it. In a book of three
    // the second is 4..3, and each end must still move by itself.
    const int targets[][2] = {{3, 3}, {4, chapter_count}, {1, 2}};
    for (int i = 0; i < 3; ++i) {
      exec(
          "INSERT INTO storyline_milestones (id, storyline_id, milestone_order, "
          "target_chapter_start, "
          "target_chapter_end) VALUES (?, ?, ?, ?, ?)",
          {"ms-" + novel + "-" + std::to_string(i), "sl-" + novel, i, targets[i][0],
           targets[i][1]});
    }
    // Acts go in before the chapters, whose nodes name them as parents.
    for (int act = 1; act <= 3; ++act) {
      exec(
          "INSERT INTO story_nodes (id, novel_id, node_type, number, order_index) VALUES (?, ?, "
          "'act', ?, ?)",
          {act_id(novel, act), novel, act, act});
    }
    // Last chapter first: the renumbering must not depend on row order.
    for (int number = chapter_count; number >= 1; --number) add_chapter_rows(novel, number);
    // A fact tied to no chapter, whose nulls must stay null. Its id sorts after the numbered ones,
    // so it is the last entry in the expected triple lists.
    exec(
        "INSERT INTO triples (id, novel_id, subject, predicate, object) VALUES (?, ?, 's', 'p', "
        "'o')",
        {"t-" + novel + "-none", novel});
    for (int number = 1; number <= chapter_count; ++number) {
      // Chapter 1 is left out because it is already the first triple's own chapter_number.
      if (number > 1) {
        exec(
            "INSERT INTO triple_more_chapters (triple_id, novel_id, chapter_number) VALUES (?, ?, "
            "?)",
            {"t-" + novel + "-1", novel, number});
      }
    }
    // An insert leaves a transaction open, and the delete would refuse to run under it.
    db_->get_connection().commit();
  }

  // Writes one chapter and its side rows. The texts carry the number the chapter was made with, as
  // in r4 or b4, so after a delete a test can see which row now stands under a number.
  void add_chapter_rows(const std::string& novel, int number) {
    const std::string id = chapter_id(novel, number);
    const std::string n = std::to_string(number);
    // The chapter is saved before the rows that name its id.
    SqliteChapterRepository(*db_).save(Chapter(id, NovelId(novel), number, "第" + n + "章"));
    const int act = number <= 2 ? 1 : number == 3 ? 2 : 3;
    exec(
        "INSERT INTO story_nodes (id, novel_id, parent_id, node_type, number, order_index) "
        "VALUES (?, ?, ?, 'chapter', ?, ?)",
        {id, novel, act_id(novel, act), number, number});
    exec(
        "INSERT INTO triples (id, novel_id, subject, predicate, object, chapter_number, "
        "first_appearance) "
        "VALUES (?, ?, 's', 'p', 'o', ?, ?)",
        {"t-" + novel + "-" + n, novel, number, number});
    exec("INSERT INTO beat_sheets (id, chapter_id) VALUES (?, ?)", {"bs-" + id, id});
    exec("INSERT INTO chapter_scenes (id, chapter_id) VALUES (?, ?)", {"sc-" + id, id});
    exec(
        "INSERT INTO chapter_elements (id, chapter_id, element_type, element_id, relation_type) "
        "VALUES (?, ?, 'character', 'c1', 'appears')",
        {"el-" + id, id});
    exec("INSERT INTO chapter_style_scores (score_id, novel_id, chapter_number) VALUES (?, ?, ?)",
         {"ss-" + id, novel, number});
    exec("INSERT INTO narrative_events (event_id, novel_id, chapter_number) VALUES (?, ?, ?)",
         {"ev-" + id, novel, number});
    exec("INSERT INTO voice_vault (sample_id, novel_id, chapter_number) VALUES (?, ?, ?)",
         {"vv-" + id, novel, number});
    exec("INSERT INTO chapter_reviews (novel_id, chapter_number, memo) VALUES (?, ?, ?)",
         {novel, number, "r" + n});
    exec(
        "INSERT INTO chapter_bridges (novel_id, chapter_number, bridge_data, created_at) VALUES "
        "(?, ?, ?, '')",
        {novel, number, "b" + n});
    exec(
        "INSERT INTO chapter_guardrail_snapshots (novel_id, chapter_number, report_json) VALUES "
        "(?, ?, ?)",
        {novel, number, "g" + n});
    // This id contains the chapter number, so the delete must rewrite it together with the number
    // column. The plot point id below works the same way, while a snapshot id such as es4-n1 keeps
    // its old digit after the move.
    exec(
        "INSERT INTO chapter_summaries (id, knowledge_id, chapter_number, summary) VALUES (?, ?, "
        "?, ?)",
        {"k-" + novel + "-ch" + n, "k-" + novel, number, "s" + n});
    exec(
        "INSERT INTO plot_points (id, plot_arc_id, chapter_number, description) VALUES (?, ?, ?, "
        "?)",
        {"pa-" + novel + "-p-" + n, "pa-" + novel, number, "p" + n});
    exec(
        "INSERT INTO chapter_evolution_snapshots (snapshot_id, novel_id, chapter_number) VALUES "
        "(?, ?, ?)",
        {"es" + n + "-" + novel, novel, number});
    exec(
        "INSERT INTO chapter_evolution_action_log (action_id, snapshot_id, novel_id, "
        "chapter_number) VALUES (?, ?, ?, ?)",
        {"ea-" + id, "es" + n + "-" + novel, novel, number});
    exec(
        "INSERT INTO chapter_evolution_conflicts (conflict_id, snapshot_id, novel_id, "
        "chapter_number) "
        "VALUES (?, ?, ?, ?)",
        {"ec-" + id, "es" + n + "-" + novel, novel, number});
    // A draft names its chapter both by id and by number. The first test adds one with a number
    // only.
    exec(
        "INSERT INTO chapter_drafts (id, novel_id, chapter_id, chapter_number, content) VALUES (?, "
        "?, ?, ?, ?)",
        {"dr-" + id, novel, id, number, "d" + n});
  }

  static std::string act_id(const std::string& novel, int act) {
    return "act-" + novel + "-" + std::to_string(act);
  }

  void exec(const std::string& sql, const json& params = json::array()) {
    db_->get_connection().execute(sql, params);
  }

  // The number is the one the chapter was made with, since the id is built from it. After an
  // earlier delete it may differ from the chapter's current number.
  void delete_chapter(const std::string& novel, int number) {
    SqliteChapterRepository(*db_).delete_(ChapterId(chapter_id(novel, number)));
  }

  // One column of a query as text: "1,2,null,3".
  std::string column(const std::string& sql, const json& params = json::array()) {
    std::string out;
    // Only the first entry of each row is read, so a query should select one column. Tests that
    // need several values join them in the SQL.
    for (const auto& row : db_->fetch_all(sql, params)) {
      if (!out.empty()) out += ",";
      const json& value = *row.begin();
      out += value.is_string() ? value.get<std::string>() : value.dump();
    }
    return out;
  }

  std::string numbers(const std::string& novel) {
    return column("SELECT number FROM chapters WHERE novel_id = ? ORDER BY number", {novel});
  }

  // Asks the connection itself, because the delete changes this setting while it works and has to
  // put it back.
  bool foreign_keys_on() { return foreign_keys_enabled(db_->get_connection()); }

  std::unique_ptr<SqliteWritesBypass> bypass_;
};

}  // namespace

// In a book of five, chapter 3 touches the most edges: it is the only chapter of act 2, the
// storyline starts on it and one milestone covers nothing else. The second book has the same
// numbers, so a statement that forgot to filter by novel would show up there.
TEST_F(ChapterDeleteTest, DeletingChapterThreeOfFiveRenumbersEveryReference) {
  add_book("n1", 5);
  add_book("n2", 5);
  // This draft has no chapter id, so it can move from 5 to 4 only by its number.
  exec(
      "INSERT INTO chapter_drafts (id, novel_id, chapter_number, content) VALUES ('loose', 'n1', "
      "5, 'loose')");
  db_->get_connection().commit();
  // Read before the delete, to compare with the size afterwards.
  const std::string cache_size = column("PRAGMA cache_size");
  delete_chapter("n1", 3);

  EXPECT_EQ(
      column("SELECT id || ':' || number FROM chapters WHERE novel_id = 'n1' ORDER BY number"),
      "chapter-n1-1:1,chapter-n1-2:2,chapter-n1-4:3,chapter-n1-5:4");
  // The deleted chapter's facts stay, detached from any chapter.
  EXPECT_EQ(column("SELECT chapter_number FROM triples WHERE novel_id = 'n1' ORDER BY id"),
            "1,2,null,3,4,null");
  // Unlike chapter_number, the first appearance of the deleted chapter's fact is not cleared but
  // steps back from 3 to 2.
  EXPECT_EQ(column("SELECT first_appearance FROM triples WHERE novel_id = 'n1' ORDER BY id"),
            "1,2,2,3,4,null");
  // The first triple had 2, 3, 4 and 5: the 3 goes, and 4 and 5 become 3 and 4.
  EXPECT_EQ(
      column("SELECT chapter_number FROM triple_more_chapters WHERE novel_id = 'n1' ORDER BY 1"),
      "2,3,4");
  // These tables name a chapter by its id, which does not change, so the remaining values stay as
  // they were and only chapter-n1-3 is missing.
  for (const char* table : {"beat_sheets", "chapter_scenes", "chapter_elements"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(column(std::string("SELECT chapter_id FROM ") + table +
                     " WHERE chapter_id LIKE 'chapter-n1-%' ORDER BY 1"),
              "chapter-n1-1,chapter-n1-2,chapter-n1-4,chapter-n1-5");
  }
  // These tables go by number, so the gap must close: 1, 2, 4, 5 becomes 1 to 4.
  for (const char* table :
       {"chapter_style_scores", "narrative_events", "voice_vault", "chapter_reviews"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(column(std::string("SELECT chapter_number FROM ") + table +
                     " WHERE novel_id = 'n1' ORDER BY 1"),
              "1,2,3,4");
  }
  // The numbers alone would look the same if the wrong row had gone. The memos show that r3 went
  // and that r4 and r5 moved.
  EXPECT_EQ(
      column("SELECT memo FROM chapter_reviews WHERE novel_id = 'n1' ORDER BY chapter_number"),
      "r1,r2,r4,r5");
  // The new chapter 3 (the old 4) reads chapter 2's ending as its bridge, not the deleted one's.
  EXPECT_EQ(
      column(
          "SELECT chapter_number || '=' || bridge_data FROM chapter_bridges WHERE novel_id = 'n1' "
          "ORDER BY chapter_number"),
      "1=b1,2=b2,3=b4,4=b5");
  EXPECT_EQ(column("SELECT chapter_number || '=' || report_json FROM chapter_guardrail_snapshots "
                   "WHERE novel_id = 'n1' ORDER BY chapter_number"),
            "1=g1,2=g2,3=g4,4=g5");
  // Derived ids follow the new numbers: the summary of chapter 5 is now "...-ch4".
  EXPECT_EQ(column("SELECT id || '=' || summary FROM chapter_summaries WHERE knowledge_id = 'k-n1' "
                   "ORDER BY chapter_number"),
            "k-n1-ch1=s1,k-n1-ch2=s2,k-n1-ch3=s4,k-n1-ch4=s5");
  EXPECT_EQ(column("SELECT id || '=' || description FROM plot_points WHERE plot_arc_id = 'pa-n1' "
                   "ORDER BY chapter_number"),
            "pa-n1-p-1=p1,pa-n1-p-2=p2,pa-n1-p-3=p4,pa-n1-p-4=p5");
  EXPECT_EQ(column("SELECT id || ':' || number FROM story_nodes WHERE novel_id = 'n1' AND "
                   "node_type = 'chapter' "
                   "ORDER BY number"),
            "chapter-n1-1:1,chapter-n1-2:2,chapter-n1-4:3,chapter-n1-5:4");
  // The story state of the deleted chapter goes; the later chapters' states
  // move with them, so the next chapter opens from its real predecessor.
  for (const char* table : {"chapter_evolution_snapshots", "chapter_evolution_action_log",
                            "chapter_evolution_conflicts"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(column(std::string("SELECT chapter_number || '=' || snapshot_id FROM ") + table +
                     " WHERE novel_id = 'n1' ORDER BY chapter_number"),
              "1=es1-n1,2=es2-n1,3=es4-n1,4=es5-n1");
  }
  // History drafts follow their chapter; the deleted chapter's own stay where they were taken.
  EXPECT_EQ(
      column("SELECT chapter_number || '=' || content FROM chapter_drafts WHERE novel_id = 'n1' "
             "ORDER BY chapter_number, content"),
      "1=d1,2=d2,3=d3,3=d4,4=d5,4=loose");
  // Act bounds span the chapters left below each act; act 2 lost its only one.
  EXPECT_EQ(column("SELECT IFNULL(chapter_start, '-') || '..' || IFNULL(chapter_end, '-') || '/' "
                   "|| chapter_count "
                   "FROM story_nodes WHERE novel_id = 'n1' AND node_type = 'act' ORDER BY number"),
            "1..2/2,-..-/0,3..4/2");
  // A bound on the deleted chapter steps back like the later ones: 3..5 becomes 2..4.
  EXPECT_EQ(
      column("SELECT estimated_chapter_start || '..' || estimated_chapter_end FROM storylines "
             "WHERE novel_id = 'n1'"),
      "2..4");
  // The range that was only chapter 3 becomes 2..2, 4..5 becomes 3..4, and 1..2 lies before the
  // deleted chapter and stays.
  EXPECT_EQ(
      column("SELECT target_chapter_start || '..' || target_chapter_end FROM storyline_milestones "
             "WHERE storyline_id = 'sl-n1' ORDER BY milestone_order"),
      "2..2,3..4,1..2");
  // The counters started at 5, 3 and 5, and each goes down by one.
  EXPECT_EQ(column("SELECT last_audit_chapter_number || ',' || current_chapter_in_act || ',' || "
                   "current_auto_chapters "
                   "FROM novels WHERE id = 'n1'"),
            "4,2,4");
  EXPECT_EQ(column("SELECT last_updated_chapter FROM memory_engine_state WHERE novel_id = 'n1'"),
            "3");
  EXPECT_TRUE(foreign_keys_on());
  // The larger page cache of the delete is given back.
  EXPECT_EQ(column("PRAGMA cache_size"), cache_size);

  // The other book is untouched.
  EXPECT_EQ(numbers("n2"), "1,2,3,4,5");
  EXPECT_EQ(column("SELECT COUNT(*) FROM chapter_scenes WHERE chapter_id LIKE 'chapter-n2-%'"),
            "5");
  EXPECT_EQ(column("SELECT current_auto_chapters FROM novels WHERE id = 'n2'"), "5");
}

// A chapter's text is kept apart from its numbered row: the later chapters
// move without it and read it back under their new numbers, and the deleted
// chapter's text goes with its row.
TEST_F(ChapterDeleteTest, EachLaterChapterKeepsItsTextAndTheDeletedOnesTextGoes) {
  add_book("n1", 4);
  SqliteChapterRepository repository(*db_);
  for (int number = 1; number <= 4; ++number) {
    Chapter chapter(chapter_id("n1", number), NovelId("n1"), number,
                    "第" + std::to_string(number) + "章");
    chapter.update_content("第" + std::to_string(number) + "章的正文");
    // add_book has already saved these chapters, so this step only gives each one its text.
    repository.save_text(chapter);
  }
  delete_chapter("n1", 2);

  // The text is looked up through the chapter's id, so the old chapter 3 shows its own text under
  // number 2.
  EXPECT_EQ(
      column("SELECT number || '=' || content FROM chapters WHERE novel_id = 'n1' ORDER BY number"),
      "1=第1章的正文,2=第3章的正文,3=第4章的正文");
  EXPECT_EQ(repository.get_by_novel_and_number(NovelId("n1"), 3)->content(), "第4章的正文");
  EXPECT_EQ(
      column("SELECT COUNT(*) FROM chapter_texts WHERE chapter_id = ?", {chapter_id("n1", 2)}),
      "0");
  // One text is left for each remaining chapter, so none was lost or doubled in the move.
  EXPECT_EQ(column("SELECT COUNT(*) FROM chapter_texts WHERE chapter_id LIKE 'chapter-n1-%'"), "3");
}

TEST_F(ChapterDeleteTest, DeletingTheLastChapterShiftsReferencesToTheOneBefore) {
  add_book("n1", 5);
  // The counter starts at zero here and must stay there when a chapter goes, not fall to -1.
  exec("UPDATE novels SET current_auto_chapters = 0 WHERE id = 'n1'");
  db_->get_connection().commit();
  delete_chapter("n1", 5);
  EXPECT_EQ(numbers("n1"), "1,2,3,4");
  EXPECT_EQ(column("SELECT estimated_chapter_end FROM storylines WHERE novel_id = 'n1'"), "4");
  // Nothing comes after chapter 5, so no id is rewritten; the summary ending in ch5 is simply
  // gone.
  EXPECT_EQ(
      column(
          "SELECT id FROM chapter_summaries WHERE knowledge_id = 'k-n1' ORDER BY chapter_number"),
      "k-n1-ch1,k-n1-ch2,k-n1-ch3,k-n1-ch4");
  EXPECT_EQ(column("SELECT current_auto_chapters FROM novels WHERE id = 'n1'"), "0");
  // No later chapter moved: only the deleted chapter's first appearances go back one.
  EXPECT_EQ(
      column(
          "SELECT IFNULL(chapter_number, '-') || '/' || IFNULL(first_appearance, '-') FROM triples "
          "WHERE novel_id = 'n1' ORDER BY id"),
      "1/1,2/2,3/3,4/4,-/4,-/-");
}

TEST_F(ChapterDeleteTest, DeletingChapterOneKeepsReferencesAtOneAndMemoryAtZero) {
  add_book("n1", 3);
  // Puts the memory on the chapter about to be deleted, so that it has to step from 1 to 0.
  exec("UPDATE memory_engine_state SET last_updated_chapter = 1");
  db_->get_connection().commit();
  delete_chapter("n1", 1);
  EXPECT_EQ(numbers("n1"), "1,2");
  // The range 1..2 becomes 1..1: its end steps back, but its start stays at 1, the lowest chapter
  // number. 3..3 becomes 2..2, and 4..3 becomes 3..2.
  EXPECT_EQ(
      column("SELECT target_chapter_start || '..' || target_chapter_end FROM storyline_milestones "
             "WHERE storyline_id = 'sl-n1' ORDER BY milestone_order"),
      "2..2,3..2,1..1");
  EXPECT_EQ(column("SELECT last_updated_chapter FROM memory_engine_state WHERE novel_id = 'n1'"),
            "0");
}

TEST_F(ChapterDeleteTest, BooksWithoutOptionalStoresStillDeleteChapters) {
  add_book("n1", 3);
  // A drop leaves no transaction open, unlike an update, so no commit is needed before the delete.
  // These two tables may be absent, while a missing voice_vault makes the delete fail.
  exec("DROP TABLE beat_sheets");
  exec("DROP TABLE memory_engine_state");
  delete_chapter("n1", 2);
  EXPECT_EQ(numbers("n1"), "1,2");
  EXPECT_TRUE(foreign_keys_on());
}

TEST_F(ChapterDeleteTest, MissingChapterIsNoError) {
  add_book("n1", 2);
  // An unknown id must leave the numbers alone as well as raise nothing.
  EXPECT_NO_THROW(SqliteChapterRepository(*db_).delete_(ChapterId("no-such-chapter")));
  EXPECT_EQ(numbers("n1"), "1,2");
}

// A failing statement in the middle of the delete used to leave foreign keys
// as the delete had set them; now the whole delete rolls back and they are on.
TEST_F(ChapterDeleteTest, FailureRollsEverythingBackAndRestoresForeignKeys) {
  add_book("n1", 3);
  // The delete needs this table, so the missing table makes one of its statements fail partway
  // through.
  exec("DROP TABLE voice_vault");
  EXPECT_THROW(delete_chapter("n1", 2), SqliteError);
  EXPECT_EQ(numbers("n1"), "1,2,3");
  // The scene row and the triple's chapter number are both things a finished delete would have
  // removed or cleared, so finding them shows the rollback reached the side tables.
  EXPECT_EQ(column("SELECT COUNT(*) FROM chapter_scenes WHERE chapter_id = 'chapter-n1-2'"), "1");
  EXPECT_EQ(column("SELECT chapter_number FROM triples WHERE id = 't-n1-2'"), "2");
  // A transaction left open here would make the next delete on this connection refuse to run.
  EXPECT_FALSE(db_->get_connection().in_transaction());
  EXPECT_TRUE(foreign_keys_on());
}

// A failure late in the renumbering (the plot points move after the chapters,
// reviews and summaries) leaves every number and id as it was, and the
// writer's page cache at its size.
TEST_F(ChapterDeleteTest, FailureWhileRenumberingLeavesEveryNumberAndIdAsItWas) {
  add_book("n1", 4);
  const std::string cache_size = column("PRAGMA cache_size");
  // The trigger fires on updates only, so the plot point of chapter 2 can still be deleted and the
  // failure comes when chapter 3's point is moved. ABORT undoes just the failing statement, so the
  // earlier changes go back only if the delete rolls back its whole transaction.
  exec(
      "CREATE TRIGGER plot_points_refuse AFTER UPDATE ON plot_points BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  EXPECT_THROW(delete_chapter("n1", 2), SqliteError);
  EXPECT_EQ(numbers("n1"), "1,2,3,4");
  EXPECT_EQ(
      column("SELECT chapter_number || '=' || memo FROM chapter_reviews WHERE novel_id = 'n1' "
             "ORDER BY chapter_number"),
      "1=r1,2=r2,3=r3,4=r4");
  EXPECT_EQ(
      column(
          "SELECT id FROM chapter_summaries WHERE knowledge_id = 'k-n1' ORDER BY chapter_number"),
      "k-n1-ch1,k-n1-ch2,k-n1-ch3,k-n1-ch4");
  // Had the move been kept, chapter 2 would be gone from this list and the rest would read 2,3.
  EXPECT_EQ(
      column("SELECT chapter_number FROM triple_more_chapters WHERE novel_id = 'n1' ORDER BY 1"),
      "2,3,4");
  EXPECT_FALSE(db_->get_connection().in_transaction());
  EXPECT_EQ(column("PRAGMA cache_size"), cache_size);
  EXPECT_TRUE(foreign_keys_on());
}

// Numbers move one step whatever their size: none is parked at an offset
// that the highest numbers could reach.
TEST_F(ChapterDeleteTest, TheHighestNumbersMoveToo) {
  add_book("n1", 2);
  // The id need not follow the chapter-novel-number pattern, as the delete finds later chapters by
  // their number.
  SqliteChapterRepository(*db_).save(Chapter("big", NovelId("n1"), 999999, "远"));
  delete_chapter("n1", 1);
  // Each later number drops by exactly one: 2 becomes 1 and 999999 becomes 999998. The gap between
  // them stays, so chapters are not counted afresh from 1.
  EXPECT_EQ(numbers("n1"), "1,999998");
  EXPECT_TRUE(foreign_keys_on());
}

// SQLite ignores a foreign-key switch inside a transaction: the delete
// refuses to run under one rather than cascading or leaving keys off.
TEST_F(ChapterDeleteTest, OpenTransactionIsRefused) {
  add_book("n1", 2);
  // This update is left uncommitted, which opens the transaction the delete must notice.
  exec("UPDATE novels SET title = 'pending' WHERE id = 'n1'");
  EXPECT_THROW(delete_chapter("n1", 1), std::logic_error);
  // The refusal must not end the caller's transaction: the pending title change is still the
  // caller's to commit or roll back.
  EXPECT_TRUE(db_->get_connection().in_transaction());
  db_->get_connection().rollback();
  EXPECT_EQ(numbers("n1"), "1,2");
  EXPECT_TRUE(foreign_keys_on());
}

namespace {

// Runs the delete through the writer queue, with no bypass held by the fixture.
class QueuedChapterDeleteTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    // Registered before the base set-up, so the handler is already known when the queue fixture
    // starts.
    register_chapter_delete_handler();
    QueuedWriteTest::SetUp();
  }
};

}  // namespace

TEST_F(QueuedChapterDeleteTest, DeleteOffTheWriterIsQueuedAndDoneByTheWriter) {
  add_novel("n1");
  {
    // The chapters are saved directly inside this scope. The bypass ends with it, so the delete
    // below takes the queued path.
    SqliteWritesBypass bypass;
    SqliteChapterRepository repository(*db_);
    for (int number = 1; number <= 3; ++number) {
      repository.save(Chapter(chapter_id("n1", number), NovelId("n1"), number, "t"));
    }
  }
  SqliteChapterRepository(*db_).delete_(ChapterId(chapter_id("n1", 1)));
  // The delete call only queues the work, so the rows may be read only after the queue has run
  // dry.
  ASSERT_TRUE(idle());
  auto rows = db_->fetch_all("SELECT id, number FROM chapters ORDER BY number");
  ASSERT_EQ(rows.size(), 2u);
  // The chapters made as 2 and 3 keep their ids and now have numbers 1 and 2, as in a direct
  // delete. The outer parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(rows[0], (json{{"id", "chapter-n1-2"}, {"number", 1}}));
  EXPECT_EQ(rows[1], (json{{"id", "chapter-n1-3"}, {"number", 2}}));
}
