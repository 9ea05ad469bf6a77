/*
 * Checks that the per-status sums in chapter_totals, kept up by triggers, agree with a fresh count
 * of the chapter rows. One test sends a chain of writes through the repositories, the writer queue
 * and plain SQL. After each it compares the table with a GROUP BY over chapters, and the figures
 * the readers return with ones counted from the texts. The other two reopen a database made to
 * look older, and change the order in which triggers were created. Queued writes land later, so
 * idle() must come before any comparison that follows one.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text/word_count.h"
#include "domain/chapter/chapter.h"
#include "infrastructure/persistence/database/schema_bootstrap.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/persistence/repositories/chapter_word_figures.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

// The sums a book keeps per status must be, after any write by any path,
// what a count of its chapter rows gives.
class ChapterTotalsTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    for (const char* id : {"n1", "n2", "n3"}) add_novel(id);
  }

  // Keeps the rows in query order, so comparing two results also compares their order; both sides
  // of such a comparison need the same ORDER BY.
  json rows(const std::string& sql) {
    json out = json::array();
    for (const auto& row : db_->get_connection().execute(sql).fetchall()) out.push_back(row);
    return out;
  }

  // A status whose last chapter has left must have no row here at all: recounted() yields no group
  // for it, so a leftover row of zeros would already fail the comparison.
  json kept() {
    return rows(
        "SELECT novel_id, status, unset, chapters, written, words, uncounted, characters, "
        "with_text "
        "FROM chapter_totals ORDER BY 1, 2, 3");
  }

  // A null status is folded to '' and told apart by unset: 1 for null, 0 for a real ''. SUM over
  // nothing but nulls is null, hence the COALESCE around the sums of content_words and
  // content_length; the uncounted sum adds only 0s and 1s and needs none.
  json recounted() {
    return rows(
        "SELECT novel_id, COALESCE(status, '') AS status, status IS NULL AS unset, COUNT(*) AS "
        "chapters, "
        "COALESCE(SUM(content_words > 0), 0) AS written, COALESCE(SUM(content_words), 0) AS words, "
        "SUM(content_words IS NULL) AS uncounted, COALESCE(SUM(content_length), 0) AS characters, "
        "COALESCE(SUM(content_length > 0), 0) AS with_text "
        "FROM chapters GROUP BY 1, 2, 3 ORDER BY 1, 2, 3");
  }

  // What the statistics must say, counted from the texts themselves.
  ChapterWordFigures counted_figures(const std::string& novel_id) {
    // Reads neither content_words nor chapter_totals, so a wrong kept count cannot hide by being
    // wrong on both sides.
    ChapterWordFigures figures;
    for (const auto& row :
         rows("SELECT content, status FROM chapters WHERE novel_id = '" + novel_id + "'")) {
      const std::int64_t words =
          row["content"].is_string()
              ? vellumor::text::count_words(row["content"].get<std::string>())
              : 0;
      ++figures.chapters;
      figures.words += words;
      // A chapter without words still counts in chapters, but is neither written nor accepted.
      if (words <= 0) continue;
      ++figures.written;
      if (row["status"] == "completed") ++figures.accepted;
    }
    return figures;
  }

  // Lengths here are characters, not words: "覆盖 it" has 5 characters and 3 words. A null text has
  // a null length and adds nothing.
  ChapterStats counted_stats(const std::string& novel_id) {
    ChapterStats stats;
    for (const auto& row :
         rows("SELECT status, length(content) AS characters FROM chapters WHERE novel_id = '" +
              novel_id + "'")) {
      const long long characters =
          row["characters"].is_number() ? row["characters"].get<long long>() : 0;
      stats.total_characters += characters;
      if (characters > 0 && row["status"] == "completed") ++stats.completed_chapters;
      if (row["status"] == "completed") stats.completed_characters += characters;
      // Any other status stays out of the manuscript count: chapter 3, once set to reviewing,
      // still adds to total_characters but not here.
      if (characters > 0 && (row["status"] == "completed" || row["status"] == "draft"))
        ++stats.manuscript_chapters;
    }
    stats.total_words = counted_figures(novel_id).words;
    return stats;
  }

  // Writes and commits on the connection itself, past the queue, so its effect can be read at once
  // without idle().
  void run_sql(const std::string& sql, const json& params = json::array()) {
    auto& connection = db_->get_connection();
    connection.execute(sql, params);
    connection.commit();
  }

  void push(const std::string& type, const json& payload) {
    // A failed ASSERT leaves only this helper; the step that called it runs on, with the failure
    // recorded.
    ASSERT_TRUE(queue().push(type, payload));
  }
};

}  // namespace

TEST_F(ChapterTotalsTest, TheKeptSumsMatchARecountAfterEveryKindOfWrite) {
  SqliteChapterRepository chapters(*db_);
  SqliteNovelRepository novels(*db_);
  struct Write {
    const char* what;
    std::function<void()> run;
  };
  // The steps build on each other's rows, so moving or dropping one changes what the later ones
  // exercise and the closing figures.
  const std::vector<Write> writes = {
      {"the chapter store's inserts",
       [&] {
         chapters.save(Chapter("c1", NovelId("n1"), 1, "起", "第一章的正文，有 two words。"));
         chapters.save(Chapter("c2", NovelId("n1"), 2, "承", "次章"));
         chapters.save(Chapter("c3", NovelId("n1"), 3, "转", ""));
         chapters.save(Chapter("o1", NovelId("n2"), 1, "", "别的书"));
       }},
      {"the chapter store's saves of a text",
       [&] {
         chapters.save_text(Chapter("c2", NovelId("n1"), 2, "承", "次章改写了"));
         chapters.replace_text(NovelId("n1"), 3, "第三章落笔", [] {});
         // Takes c2 from 5 words back to 0: it must leave written while staying in chapters.
         chapters.save(Chapter("c2", NovelId("n1"), 2, "承", ""));
       }},
      {"the autopilot's queued upserts and status changes",
       [&] {
         push("upsert_chapter",
              {{"novel_id", "n1"}, {"chapter_number", 4}, {"content", "自动写的"}});
         // Text and status change in one write, so the old figures must leave the old status and
         // the new ones enter completed.
         push("upsert_chapter", {{"novel_id", "n1"},
                                 {"chapter_number", 1},
                                 {"content", "覆盖 it"},
                                 {"status", "completed"}});
         push("update_chapter_status",
              {{"novel_id", "n1"}, {"chapter_number", 4}, {"status", "completed"}});
         push("update_chapter_status",
              {{"novel_id", "n1"}, {"chapter_number", 3}, {"status", "reviewing"}});
       }},
      // Its own statements through the writer queue: a row it inserts keeps
      // no length (a trigger mends it) into a status the book had no chapter
      // of, and a text it rewrites brings its count.
      {"the autopilot's statements on the writer queue",
       [&] {
         push("execute_sql", {{"sql",
                               "INSERT INTO chapters (id, novel_id, number, title, content, "
                               "outline, status, word_count, "
                               "tension_score, plot_tension, emotional_tension, pacing_tension, "
                               "autopilot_draft, content_words, "
                               "created_at, updated_at) VALUES ('a1', 'n3', 1, '开', "
                               "'自动驾驶的第一章', '', 'completed', 8, 0, 0, "
                               "0, 0, 0, 8, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"}});
         // Chapter 4 goes from completed back to draft with its count of 5, one for each character
         // of 改过的一章. The insert beside it brings no count, so a2 starts as uncounted.
         push("execute_sql_txn_batch",
              {{"operations",
                json::array({{{"sql",
                               "UPDATE chapters SET content = ?, status = ?, content_words = ?, "
                               "content_words_turn = content_words_turn + 1 WHERE novel_id = ? AND "
                               "number = ?"},
                              {"params", json::array({"改过的一章", "draft", 5, "n1", 4})}},
                             {{"sql",
                               "INSERT INTO chapters (id, novel_id, number, content, status) "
                               "VALUES ('a2', 'n3', 2, '又一章', 'draft')"}}})}});
       }},
      {"writers that keep no count",
       [&] {
         // The old count no longer fits c3's text, so the row becomes uncounted. The kept words
         // leave it out, yet the readers must still report its 8 words, as counted_figures() does.
         run_sql("UPDATE chapters SET content = '草稿恢复后的正文' WHERE id = 'c3'");
         run_sql(
             "INSERT INTO chapters (id, novel_id, number, content) VALUES ('c9', 'n1', 9, 'abc "
             "中文')");
       }},
      {"a status cleared, set to '' and back",
       [&] {
         // Leaves c1 with a null status and c9 with '', two groups of n1 that only unset
         // separates; c8 then joins c1's group straight from an insert.
         run_sql("UPDATE chapters SET status = NULL WHERE id IN ('c1', 'c9')");
         run_sql("UPDATE chapters SET status = '' WHERE id = 'c9'");
         run_sql(
             "INSERT INTO chapters (id, novel_id, number, content, status) VALUES ('c8', 'n1', 8, "
             "'八', NULL)");
       }},
      {"a chapter moved to another book",
       [&] { run_sql("UPDATE chapters SET novel_id = 'n2', number = 5 WHERE id = 'c9'"); }},
      {"the start's fill of the missing counts",
       [&] { backfill_chapter_words(db_->get_connection()); }},
      {"a delete that renumbers the later chapters",
       [&] {
         // Chapter numbers are no part of the sums, so the renumbering must change nothing; only
         // c2's one empty chapter goes.
         SqliteWritesBypass direct;  // as the writer runs it
         chapters.delete_(ChapterId("c2"));
       }},
      {"a bulk replace of rows by id",
       [&] {
         // The ids travel as one bound string of JSON that json_each unpacks. They touch two books
         // at once: c3 was the only reviewing chapter of n1, so that group must vanish, and a2
         // gives up number 2 of n3 to p1.
         run_sql("DELETE FROM chapters WHERE id IN (SELECT value FROM json_each(?))",
                 json::array({R"(["c3","a2"])"}));
         run_sql(
             "INSERT INTO chapters (id, novel_id, number, title, content, outline, status) "
             "VALUES ('p1', 'n3', 2, '', '', '大纲', 'draft'), ('p2', 'n3', 3, '', '', '大纲', "
             "'draft')");
       }},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.what);
    write.run();
    ASSERT_TRUE(idle());
    EXPECT_EQ(kept(), recounted());
    // All three books are read after each write, since a write to one must not shift another's
    // sums and the moved chapter changes two of them.
    for (const char* book : {"n1", "n2", "n3"}) {
      SCOPED_TRACE(book);
      EXPECT_EQ(read_chapter_word_figures(*db_, book), counted_figures(book));
      EXPECT_EQ(AutopilotReads(*db_).chapter_stats(book), counted_stats(book));
    }
  }
  // The chapters without a status are none of the status ''.
  EXPECT_EQ(read_chapter_word_figures(*db_, "n1", std::string_view("")).chapters, 0);
  // This is c9, which was given the status '' in n1 and then moved here.
  EXPECT_EQ(read_chapter_word_figures(*db_, "n2", std::string_view("")).chapters, 1);
  EXPECT_EQ(AutopilotReads(*db_).count_completed_chapters("n3"), 1);
  // The 8 characters of a1; the other two chapters of n3 are empty drafts.
  EXPECT_EQ(AutopilotReads(*db_).completed_characters("n3"), 8);

  // A deleted book leaves no sums behind; the others keep theirs.
  novels.delete_(NovelId("n2"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_totals WHERE novel_id = 'n2'"), 0);
  EXPECT_EQ(kept(), recounted());
  // A book with no rows in the table reads as all zeros.
  EXPECT_EQ(read_chapter_word_figures(*db_, "n2"), ChapterWordFigures{});
  // Nor does a book whose last chapter is deleted.
  run_sql("DELETE FROM chapters WHERE novel_id = 'n3'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_totals WHERE novel_id = 'n3'"), 0);
}

// A file from before the sums: the start fills them from the chapters as
// they are, whatever a developer build's table of the same figures (under
// another name and migration, with its own triggers) had left.
TEST_F(ChapterTotalsTest, OpeningAnOlderFileFillsTheSumsAndDropsAnEarlierBuildOfThem) {
  SqliteChapterRepository chapters(*db_);
  chapters.save(Chapter("c1", NovelId("n1"), 1, "起", "第一章的正文"));
  chapters.save(Chapter("c2", NovelId("n1"), 2, "承", ""));
  ASSERT_TRUE(idle());
  run_sql(
      "INSERT INTO chapters (id, novel_id, number, content, status) VALUES ('c3', 'n1', 3, "
      "'无数的一章', 'completed')");
  db_->get_connection().execute_script(kChaptersTableOfAnOlderBuild);
  run_sql("DROP TABLE chapter_totals");
  run_sql(
      "CREATE TABLE chapter_word_totals (novel_id TEXT NOT NULL, status TEXT NOT NULL, chapters "
      "INTEGER, "
      "PRIMARY KEY (novel_id, status)) WITHOUT ROWID");
  // Figures that cannot be right: 40 drafts where n1 has two, and a book that does not exist. Had
  // they been carried over, kept() would differ from recounted().
  run_sql("INSERT INTO chapter_word_totals VALUES ('n1', 'draft', 40), ('gone', 'draft', 0)");
  // If this trigger outlived its table, the save of c4 below would fail on the missing table.
  run_sql(
      "CREATE TRIGGER chapter_word_totals_on_insert AFTER INSERT ON chapters BEGIN "
      "UPDATE chapter_word_totals SET chapters = chapters + 1 WHERE novel_id = NEW.novel_id; END");
  // With its record gone the migration runs again at the next open, while the earlier build's one
  // is recorded as applied. Both records must be set before the reopening.
  run_sql(
      "DELETE FROM migrations_applied WHERE migration_file = "
      "'total_chapters_by_book_and_status.sql'");
  run_sql(
      "INSERT OR IGNORE INTO migrations_applied (migration_file) VALUES "
      "('keep_chapter_word_totals.sql')");
  // The handlers are registered against *db_, so the consumer stops before that database goes away
  // and starts only once they are bound to the new one.
  queue().stop_consumer();
  db_.reset();
  db_ = open();
  register_persistence_handlers(queue(), *db_);
  queue().start_consumer();

  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'chapter_word_totals%'"), 0);
  EXPECT_EQ(kept(), recounted());
  EXPECT_EQ(read_chapter_word_figures(*db_, "n1"), counted_figures("n1"));
  // The triggers came with the table.
  SqliteChapterRepository(*db_).save(Chapter("c4", NovelId("n1"), 4, "合", "第四章"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(kept(), recounted());
  EXPECT_EQ(read_chapter_word_figures(*db_, "n1"), counted_figures("n1"));
}

// The trigger that mends a new row (an unscored chapter's tensions) runs
// beside the sums' own, in an order SQLite chooses by when each was made:
// the sums hold in either.
TEST_F(ChapterTotalsTest, TheSumsHoldWhicheverTriggerMendingARowRunsFirst) {
  // The trigger's own text is read before it is dropped, so the second pass recreates the same
  // trigger and only the order of creation differs.
  const auto recreated = db_->fetch_one(
      "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = "
      "'chapters_unscored_tension_on_insert'");
  ASSERT_TRUE(recreated);
  for (const bool mending_trigger_made_last : {false, true}) {
    SCOPED_TRACE(mending_trigger_made_last);
    if (mending_trigger_made_last) {
      run_sql("DROP TRIGGER chapters_unscored_tension_on_insert");
      run_sql((*recreated)["sql"].get<std::string>());
    }
    // Each pass takes a book still without chapters, so the insert must create the group's row as
    // well as mend the length: characters has to end at 8, not at 0 or 16.
    const std::string book = mending_trigger_made_last ? "n2" : "n1";
    // A row that brings no length and the tensions of a chapter never
    // scored, into a book that has no chapter yet.
    run_sql(
        "INSERT INTO chapters (id, novel_id, number, content, status, content_words, "
        "tension_score, "
        "plot_tension, emotional_tension, pacing_tension) "
        "VALUES (?, ?, 1, '自动驾驶的第一章', 'completed', 8, 50.0, 50.0, 50.0, 50.0)",
        json::array({book + "-1", book}));
    EXPECT_EQ(kept(), recounted());
  }
}
