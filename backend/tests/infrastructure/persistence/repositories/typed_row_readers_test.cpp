// The novel and chapter rows are read two ways: mapped straight from the
// stepped statement (the hot read paths) and through a generic row. Whatever
// a stored row holds, both must answer the same record or the same error.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/chapter_mapper.h"
#include "infrastructure/persistence/repositories/novel_mapper.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

// What a read gave: the record as a map, or the error it threw.
json outcome(const std::function<json()>& read) {
  // An error becomes a value like a record does, so two reads that fail can be compared by their
  // message, and a read that fails alone shows up as a difference instead of ending the test.
  try {
    return read();
  } catch (const std::exception& e) {
    return json{{"threw", e.what()}};
  }
}

// Keeps an absent tension apart from a stored 0, which would look the same if a number stood for
// both.
json tension_value(const std::optional<double>& value) {
  return value ? json(*value) : json(nullptr);
}

// Lays a chapter out as JSON so that both reads can be compared in one step. The comparison sees
// just the fields listed here; a field added to Chapter has to be added here as well to be
// covered.
json chapter_map(const Chapter& chapter) {
  return {{"id", chapter.id()},
          {"novel_id", chapter.novel_id.value()},
          {"number", chapter.number},
          {"title", chapter.title},
          {"content", chapter.content()},
          {"outline", chapter.outline},
          {"status", std::string(to_text(chapter.status))},
          {"tension_score", tension_value(chapter.tension_score)},
          {"plot_tension", tension_value(chapter.plot_tension)},
          {"emotional_tension", tension_value(chapter.emotional_tension)},
          {"pacing_tension", tension_value(chapter.pacing_tension)},
          {"generation_hint", chapter.generation_hint}};
}

// For failure messages only. Some assignments store invalid UTF-8, on which dump throws by
// default; the replace handler puts a substitute character there, so the message can still be
// printed.
std::string shown(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

class TypedRowReadersTest : public DatabaseTest {
 protected:
  // Runs `assignment` on the stored row, then reads it both ways.
  void expect_same_novel(const std::string& assignment) {
    SCOPED_TRACE(assignment);
    auto& connection = db_->get_connection();
    connection.execute("INSERT INTO novels (id, title) VALUES ('n1', '书')");
    // The assignment is joined into the statement as text, since it names columns and uses
    // expressions such as CAST, which cannot be bound as parameters. It comes from the literals in
    // the tests below.
    connection.execute("UPDATE novels SET " + assignment + " WHERE id = 'n1'");
    connection.commit();
    // Reads through the generic row. Both sides pass the same "t" to novel_to_row, so a difference
    // between the maps can come only from the reading.
    const json generic = outcome([&] {
      return novel_to_row(
          novel_from_row(connection.execute("SELECT * FROM novels").fetchone().value()), "t");
    });
    // Reads from the stepped statement. The view is turned into a record inside the callback,
    // while the statement stands on that row. If no row were visited, row would stay null and the
    // comparison would fail.
    const json typed = outcome([&] {
      json row;
      connection.for_each_row(novel_select(), json::array(), [&](const RowView& view) {
        row = novel_to_row(novel_from_columns(view), "t");
      });
      return row;
    });
    EXPECT_EQ(typed, generic) << "typed " << shown(typed) << "\ngeneric " << shown(generic);
    // The next assignment inserts n1 again, and the generic read takes the first row it finds, so
    // the table has to be empty by then. EXPECT_EQ above does not return on failure, which lets
    // the clean-up run in that case too.
    connection.execute("DELETE FROM novels");
    connection.commit();
  }

  // Works like the novel check, but expects the caller to have added novel n1, to which the
  // chapter row refers.
  void expect_same_chapter(const std::string& assignment) {
    SCOPED_TRACE(assignment);
    auto& connection = db_->get_connection();
    connection.execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c1', 'n1', 1)");
    connection.execute("UPDATE chapters SET " + assignment + " WHERE id = 'c1'");
    connection.commit();
    const json generic = outcome([&] {
      return chapter_map(
          chapter_from_row(connection.execute("SELECT * FROM chapters").fetchone().value()));
    });
    const json typed = outcome([&] {
      json row;
      connection.for_each_row(chapter_select(), json::array(), [&](const RowView& view) {
        row = chapter_map(chapter_from_columns(view));
      });
      return row;
    });
    EXPECT_EQ(typed, generic) << "typed " << shown(typed) << "\ngeneric " << shown(generic);
    // Removes the chapter alone; the novel stays for the next assignment.
    connection.execute("DELETE FROM chapters");
    connection.commit();
  }
};

}  // namespace

TEST_F(TypedRowReadersTest, NovelRowsReadAlikeWhateverTheyHold) {
  // Each assignment gets a freshly inserted row, so unlike a series of updates they do not affect
  // one another. The large integers sit just beyond 32 bits: 4294967296 is 2^32, whose low 32 bits
  // are zero, so a reader that cut it short would see 0, or false for a flag, where the other
  // might not.
  for (const char* assignment : {
           // As the routes store them.
           "author = '作者', premise = '前提', target_chapters = 30, autopilot_status = 'running', "
           "current_stage = 'writing', beats_completed = 1, last_audit_chapter_number = 4, "
           "last_audit_similarity = 0.5, last_audit_at = '2026-01-02T03:04:05', audit_progress = "
           "'2/5', "
           "last_audit_quality_scores = '{\"流畅\": 8.5}', last_audit_issues = '[{\"type\": "
           "\"节奏\"}]', "
           "generation_prefs_json = '{\"locked_genre\": \"仙侠\"}'",
           // NULLs everywhere a column allows them.
           "slug = NULL, author = NULL, premise = NULL, target_chapters = NULL, autopilot_status = "
           "NULL, "
           "auto_approve_mode = NULL, current_stage = NULL, current_act = NULL, max_auto_chapters "
           "= NULL, "
           "beats_completed = NULL, last_audit_narrative_ok = NULL, target_words_per_chapter = "
           "NULL, "
           "generation_prefs_json = NULL, created_at = NULL, updated_at = NULL",
           // Integers beyond an int, and an integer in the real column.
           "target_chapters = 9223372036854775807, current_act = -4294967297, "
           "last_audit_chapter_number = 4294967296, last_audit_similarity = 3, auto_approve_mode = "
           "4294967296",
           // Reals and texts where integers belong.
           "current_act = 2.7",
           "last_audit_chapter_number = 1.5, beats_completed = 0.25",
           "target_chapters = 'many', auto_approve_mode = 'yes', last_audit_similarity = 'close'",
           // Invalid UTF-8 and blobs.
           "title = CAST(x'e4b8ff41' AS TEXT), premise = CAST(x'ff' AS TEXT), "
           "generation_prefs_json = CAST(x'7bff7d' AS TEXT)",
           "author = x'00ff', autopilot_status = x'72756e6e696e67', last_audit_issues = x'5b5d'",
           "last_audit_at = x'01'",
           "audit_progress = 3.5",
           // Audit texts: empty reads as none, broken fails the read.
           "last_audit_quality_scores = '', last_audit_issues = ''",
           "last_audit_issues = '[1,'",
           "last_audit_quality_scores = CAST(x'22ff22' AS TEXT)",
           // Enumeration texts that are no member.
           "autopilot_status = 'flying', current_stage = ''",
       }) {
    // Only agreement is asked for. An assignment that makes both reads throw the same message
    // passes, and no particular value is required of either.
    expect_same_novel(assignment);
  }
}

TEST_F(TypedRowReadersTest, ChapterRowsReadAlikeWhateverTheyHold) {
  // Added here and not in the fixture, because the novel test inserts its own n1 for each
  // assignment and would collide with it.
  add_novel("n1");
  // 4294967297 is 2^32 + 1 and would turn into 1, an ordinary chapter number, if cut to 32 bits;
  // -9223372036854775808 is the smallest 64-bit integer. The other numbers try a real, a text and
  // a blob in the same column.
  for (const char* assignment : {
           "title = '起', content = '第一章\n正文', outline = '大纲', status = 'completed', "
           "tension_score = 61.5, "
           "generation_hint = '只写对话'",
           "title = NULL, content = NULL, outline = NULL, status = NULL, tension_score = NULL, "
           "plot_tension = NULL, "
           "emotional_tension = NULL, pacing_tension = NULL, generation_hint = NULL",
           "number = 4294967297",
           "number = -9223372036854775808",
           "number = 2.5",
           "number = 'three'",
           "number = x'03'",
           "tension_score = 70, plot_tension = 'high', emotional_tension = x'00', pacing_tension = "
           "1e308",
           "content = CAST(x'e4b8' AS TEXT), title = CAST(x'ff' AS TEXT), generation_hint = x'ff'",
           "status = 'lost'",
           "status = x'6472616674'",
       }) {
    // The trace set inside names the assignment, so a failure in this loop can be tied to the
    // stored values that caused it.
    expect_same_chapter(assignment);
  }
}
