/*
 * Checks how novels are kept in SQLite and in memory, and how the mapper turns them into ordered
 * JSON and back. The SQLite tests compare two views of a write: the Novel that the repository
 * reads back and the raw row underneath. Most changes go through save, which writes a whole novel,
 * or patch, which writes named columns. Under the direct-write fixture a result is readable at
 * once, while the queued fixture has to wait for the queue to drain first. Unreadable field values
 * fall back to defaults, whereas a damaged file yields an empty list and a notice.
 */
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "domain/shared/errors.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/in_memory_novel_repository.h"
#include "infrastructure/persistence/repositories/novel_mapper.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

class NovelRepositoryTest : public DatabaseTest {
 protected:
  // Reads the columns as SQLite holds them, past the repository's mapping, so a test can check the
  // stored form. The id must exist, since value() throws on an empty result.
  Row row(const std::string& id) {
    return db_->fetch_one("SELECT * FROM novels WHERE id = ?", json::array({id})).value();
  }
  SqliteWritesBypass bypass_;
};

// Sets both stage and current_stage to kWriting, so the round trip can show that only
// current_stage is stored. The quality scores mix a Chinese and an ASCII key, and the preferences
// hold Chinese text, so both ways of writing JSON text come into play.
Novel full_novel() {
  Novel novel(NovelId("n1"), "长夜", "作者甲", 120);
  novel.premise = "前提";
  novel.autopilot_status = AutopilotStatus::kRunning;
  novel.auto_approve_mode = true;
  novel.current_stage = NovelStage::kWriting;
  novel.stage = NovelStage::kWriting;
  novel.current_act = 2;
  novel.current_chapter_in_act = 3;
  novel.max_auto_chapters = 50;
  novel.current_auto_chapters = 7;
  novel.last_chapter_tension = 66;
  novel.consecutive_error_count = 1;
  novel.current_beat_index = 4;
  novel.beats_completed = true;
  novel.last_audit_chapter_number = 9;
  // 0.25 has an exact binary form, so the test can compare it with plain equality.
  novel.last_audit_similarity = 0.25;
  novel.last_audit_drift_alert = true;
  novel.last_audit_narrative_ok = false;
  novel.last_audit_at = "2026-01-02T03:04:05";
  novel.last_audit_vector_stored = true;
  novel.last_audit_foreshadow_stored = true;
  novel.last_audit_triples_extracted = true;
  novel.last_audit_quality_scores = {{"流畅", 8.5}, {"pace", 7.0}};
  novel.last_audit_issues = ordered_json::array({{{"type", "节奏"}, {"detail", "慢"}}});
  novel.target_words_per_chapter = 3000;
  novel.audit_progress = "2/5";
  novel.generation_prefs.locked_genre = "仙侠";
  novel.generation_prefs.conductor_land_threshold = 0.9;
  return novel;
}

}  // namespace

TEST_F(NovelRepositoryTest, SaveAndReadBackEveryStoredField) {
  SqliteNovelRepository repository(*db_);
  const Novel saved = full_novel();
  repository.save(saved);
  const Novel read = repository.get_by_id(NovelId("n1")).value();
  EXPECT_EQ(read.title, "长夜");
  EXPECT_EQ(read.author, "作者甲");
  EXPECT_EQ(read.premise, "前提");
  // The coarse stage has no column.
  EXPECT_EQ(read.stage, NovelStage::kPlanning);
  EXPECT_EQ(read.current_stage, NovelStage::kWriting);
  EXPECT_EQ(read.autopilot_status, AutopilotStatus::kRunning);
  EXPECT_TRUE(read.auto_approve_mode);
  EXPECT_EQ(read.current_chapter_in_act, 3);
  EXPECT_EQ(read.max_auto_chapters, 50);
  EXPECT_EQ(read.current_auto_chapters, 7);
  EXPECT_TRUE(read.beats_completed);
  EXPECT_EQ(read.last_audit_chapter_number, 9);
  EXPECT_EQ(read.last_audit_similarity, 0.25);
  EXPECT_FALSE(read.last_audit_narrative_ok);
  EXPECT_EQ(read.last_audit_quality_scores, saved.last_audit_quality_scores);
  EXPECT_EQ(read.last_audit_issues, saved.last_audit_issues);
  EXPECT_EQ(read.audit_progress, "2/5");
  EXPECT_EQ(read.generation_prefs, saved.generation_prefs);

  // The raw row shows what the mapping hides: the slug equals the id here, and a bool is stored as
  // the integer 1.
  const Row stored = row("n1");
  EXPECT_EQ(stored["slug"], "n1");
  EXPECT_EQ(stored["auto_approve_mode"], 1);
  // The audit JSON is stored escaped, the preferences unescaped.
  EXPECT_EQ(stored["last_audit_issues"], R"([{"type": "\u8282\u594f", "detail": "\u6162"}])");
  EXPECT_NE(stored["generation_prefs_json"].get<std::string>().find("\"locked_genre\": \"仙侠\""),
            std::string::npos);
}

TEST_F(NovelRepositoryTest, SecondSaveUpdatesTheRowAndKeepsItsCreationTime) {
  SqliteNovelRepository repository(*db_);
  Novel novel(NovelId("n1"), "初稿", "甲", 10);
  repository.save(novel);
  // Moving the creation time to a fixed past value makes it differ from any time a second save
  // could write. The Novel in hand is not reloaded, so the old time can only survive in the row.
  db_->get_connection().execute("UPDATE novels SET created_at = '2020-01-01T00:00:00'");
  db_->get_connection().commit();
  novel.title = "定稿";
  repository.save(novel);
  EXPECT_EQ(count("SELECT COUNT(*) FROM novels"), 1);
  EXPECT_EQ(row("n1")["title"], "定稿");
  EXPECT_EQ(row("n1")["created_at"], "2020-01-01T00:00:00");
  // Empty audit values are stored as null and read back empty.
  EXPECT_TRUE(row("n1")["last_audit_issues"].is_null());
  EXPECT_TRUE(repository.get_by_id(NovelId("n1"))->last_audit_issues.empty());
}

TEST_F(NovelRepositoryTest, PatchWritesOnlyTheNamedColumnsAsStored) {
  SqliteNovelRepository repository(*db_);
  repository.save(Novel(NovelId("n1"), "书", "甲", 10));
  db_->get_connection().execute("UPDATE novels SET updated_at = 'old'");
  db_->get_connection().commit();
  // An empty patch is no write at all: even updated_at keeps its marker.
  repository.patch(NovelId("n1"), ordered_json::object());
  EXPECT_EQ(row("n1")["updated_at"], "old");

  // Values are converted to the form save uses: true becomes 1, and the map becomes JSON text with
  // escaped characters. The caller's updated_at is accepted as a name, but its value gives way to
  // one set by the repository.
  repository.patch(NovelId("n1"), {{"auto_approve_mode", true},
                                   {"current_stage", "writing"},
                                   {"last_audit_quality_scores", {{"流畅", 9}}},
                                   {"title", "新书名"},
                                   {"updated_at", "caller's"}});
  const Row stored = row("n1");
  EXPECT_EQ(stored["auto_approve_mode"], 1);
  EXPECT_EQ(stored["current_stage"], "writing");
  EXPECT_EQ(stored["last_audit_quality_scores"], R"({"\u6d41\u7545": 9})");
  EXPECT_EQ(stored["title"], "新书名");
  EXPECT_NE(stored["updated_at"], "old");
  EXPECT_NE(stored["updated_at"], "caller's");
  EXPECT_EQ(stored["author"], "甲");
}

// Column names of a patch are spliced into the statement: only the columns
// of `novels` (its key excepted) are accepted, and a refused patch writes
// nothing, not even its valid fields.
TEST_F(NovelRepositoryTest, PatchRefusesUnknownColumns) {
  SqliteNovelRepository repository(*db_);
  repository.save(Novel(NovelId("n1"), "书", "甲", 10));
  // "Title" shows that the match is exact, although SQLite itself ignores case in column names.
  // The entry holding an assignment and the one with a stray quote would change the statement if
  // they were spliced in.
  const char* kRefused[] = {"id", "no_such_column", "title = 'x', author", "title\"", "Title", ""};
  for (const char* column : kRefused) {
    SCOPED_TRACE(column);
    try {
      // The valid author field comes first, so a patch that wrote field by field would already
      // have stored 乙 before it met the bad name. The author check after the loop rules that out.
      repository.patch(NovelId("n1"), {{"author", "乙"}, {column, "x"}});
      ADD_FAILURE() << "patch accepted";
    } catch (const std::invalid_argument& e) {
      // The message is a fixed prefix followed by the refused name as it was given.
      EXPECT_EQ(std::string(e.what()), std::string(SqliteNovelRepository::kUnknownColumn) + column);
    }
  }
  EXPECT_EQ(row("n1")["author"], "甲");
  // The in-memory repository refuses the same kind of name, so code tested against it meets the
  // same error.
  EXPECT_THROW(InMemoryNovelRepository().patch(NovelId("n1"), {{"no_such_column", 1}}),
               std::invalid_argument);
}

TEST_F(NovelRepositoryTest, ListsNewestFirstAndReadsUnknownTextsAsDefaults) {
  SqliteNovelRepository repository(*db_);
  for (const char* id : {"a", "b", "c"}) repository.save(Novel(NovelId(id), id, "甲", 1));
  auto& connection = db_->get_connection();
  // The years turn the order of saving a, b, c into b (2026), c (2025), a (2024), so the listing
  // cannot pass by returning rows as they were inserted.
  connection.execute(
      "UPDATE novels SET created_at = CASE id WHEN 'a' THEN '2024' WHEN 'b' THEN '2026' ELSE "
      "'2025' END");
  // Only row b gets unreadable values. It still appears in the listing, with the planning stage, a
  // stopped autopilot, default preferences and no issues.
  connection.execute(
      "UPDATE novels SET current_stage = 'dreaming', autopilot_status = 'paused', "
      "generation_prefs_json = 'not json', last_audit_issues = '' WHERE id = 'b'");
  connection.commit();
  const auto novels = repository.list_all();
  ASSERT_EQ(novels.size(), 3u);
  EXPECT_EQ(novels[0].novel_id.value(), "b");
  EXPECT_EQ(novels[1].novel_id.value(), "c");
  EXPECT_EQ(novels[2].novel_id.value(), "a");
  EXPECT_EQ(novels[0].current_stage, NovelStage::kPlanning);
  EXPECT_EQ(novels[0].autopilot_status, AutopilotStatus::kStopped);
  EXPECT_EQ(novels[0].generation_prefs, GenerationPreferences{});
  EXPECT_TRUE(novels[0].last_audit_issues.empty());

  EXPECT_FALSE(repository.get_by_id(NovelId("missing")).has_value());
  EXPECT_TRUE(repository.get_by_slug("c").has_value());
  EXPECT_TRUE(repository.exists(NovelId("a")));
  repository.delete_(NovelId("a"));
  EXPECT_FALSE(repository.exists(NovelId("a")));
  // Text that cannot be read in a field is not damage to the file, so no notice is left behind.
  EXPECT_FALSE(repository.consume_sqlite_corruption_warning().has_value());
}

TEST_F(NovelRepositoryTest, AutopilotListingCarriesChaptersAndFallsBackWithout) {
  SqliteNovelRepository repository(*db_);
  Novel running(NovelId("r"), "跑", "甲", 3);
  running.autopilot_status = AutopilotStatus::kRunning;
  repository.save(running);
  repository.save(Novel(NovelId("s"), "停", "甲", 3));
  auto& connection = db_->get_connection();
  // Chapter 2 is inserted before chapter 1, so finding number 1 in front proves that the listing
  // sorts by number.
  for (int number : {2, 1}) {
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, status) VALUES (?, 'r', ?, 'draft')",
        json::array({"c" + std::to_string(number), number}));
  }
  connection.commit();
  auto novels = repository.find_by_autopilot_status(AutopilotStatus::kRunning);
  ASSERT_EQ(novels.size(), 1u);
  ASSERT_EQ(novels[0].chapters.size(), 2u);
  EXPECT_EQ(novels[0].chapters[0].number, 1);

  // A chapter status the listing cannot read sends it to the plain query.
  connection.execute("UPDATE chapters SET status = 'lost' WHERE id = 'c1'");
  connection.commit();
  // The status may also be given as text. The novel is still found after the fallback, but it
  // comes without chapters: one unreadable chapter costs the chapter data and not the novel.
  novels = repository.find_by_autopilot_status("running");
  ASSERT_EQ(novels.size(), 1u);
  EXPECT_EQ(novels[0].novel_id.value(), "r");
  EXPECT_TRUE(novels[0].chapters.empty());
}

TEST_F(NovelRepositoryTest, DamagedFileGivesEmptyListAndOneNotice) {
  SqliteNovelRepository repository(*db_);
  // 200 novels with titles of 200 characters take up at least 40,000 bytes, so the rows reach well
  // beyond the first page and into the part that is overwritten.
  for (int i = 0; i < 200; ++i) {
    repository.save(Novel(NovelId("n" + std::to_string(i)), std::string(200, 'x'), "甲", 1));
  }
  // The pages must be in the file itself to be damaged there, and nothing may
  // copy the WAL over the damage afterwards: the writer leaves its checkpoints
  // to a background thread, which must be done first.
  const auto page_size = db_->get_connection()
                             .execute("PRAGMA page_size")
                             .fetchone()
                             .value()
                             .begin()
                             ->get<std::streamoff>();
  // The order matters: wait for the background checkpoints, move the log into the file, close, and
  // only then damage it. Closing also drops the connection's page cache, from which the old pages
  // could otherwise still be served.
  ASSERT_TRUE(db_->wait_for_checkpoints(std::chrono::seconds(30)));
  db_->get_connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
  db_->close();
  {
    // Everything after the first page (the catalogue's start) becomes noise.
    std::fstream file(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(page_size);
    // 1 << 16 is 65,536 bytes, which covers 16 pages if a page has 4,096 bytes.
    const std::string noise(1 << 16, '\x5a');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  // The read error does not reach the caller as an exception. It is kept as a notice that can be
  // taken once, and the second call finds none.
  EXPECT_TRUE(repository.list_all().empty());
  const auto notice = repository.consume_sqlite_corruption_warning();
  ASSERT_TRUE(notice.has_value());
  // "malformed" comes from SQLite's own error text, so the notice carries the cause; its length
  // stays within a fixed limit.
  EXPECT_NE(notice->find("malformed"), std::string::npos);
  EXPECT_LE(notice->size(), SqliteNovelRepository::kCorruptionNoticeLength);
  EXPECT_FALSE(repository.consume_sqlite_corruption_warning().has_value());
}

namespace {

// Holds no bypass, so save and patch take the queued path here.
class QueuedNovelRepositoryTest : public QueuedWriteTest {};

}  // namespace

// Both writes must land in the order they were issued: a patch that ran before the save would find
// no row, and the title would stay 书. Reading before idle() returns could miss either of them.
TEST_F(QueuedNovelRepositoryTest, WritesOffTheWriterLandAfterTheQueueDrains) {
  SqliteNovelRepository repository(*db_);
  repository.save(Novel(NovelId("n1"), "书", "甲", 10));
  repository.patch(NovelId("n1"), {{"title", "改"}, {"beats_completed", true}});
  ASSERT_TRUE(idle());
  const auto novel = repository.get_by_id(NovelId("n1"));
  ASSERT_TRUE(novel.has_value());
  EXPECT_EQ(novel->title, "改");
  EXPECT_TRUE(novel->beats_completed);
}

// The exact dump fixes the order of keys as well as the values. The word count of "正文 一" is 3
// because the space is not counted. The map carries no autopilot or audit fields, so the round
// trip is compared on the map and not on the novel.
TEST(NovelMapperTest, MapsIdentityAndChapters) {
  Novel novel(NovelId("n1"), "书", "甲", 3);
  novel.add_chapter(Chapter("c1", NovelId("n1"), 1, "一", "正文 一"));
  const ordered_json map = NovelMapper::to_dict(novel);
  EXPECT_EQ(
      map.dump(),
      R"({"id":"n1","title":"书","author":"甲","target_chapters":3,"premise":"","stage":"planning",)"
      R"("chapters":[{"id":"c1","novel_id":"n1","number":1,"title":"一","content":"正文 一",)"
      R"("word_count":3}]})");
  const Novel back = NovelMapper::from_dict(map);
  EXPECT_EQ(NovelMapper::to_dict(back), map);
}

// A map that cannot be turned into a novel is refused with a message for the user that names the
// cause. Missing fields are listed together and in alphabetical order, as in "author, stage", so
// one attempt shows them all.
TEST(NovelMapperTest, RefusesIncompleteMaps) {
  struct Case {
    const char* name;
    ordered_json map;
    std::string message;
  };
  // Lacks content and word_count on purpose. The second case uses it as it is, and the last check
  // completes a copy of it.
  const ordered_json chapter = {{"id", "c"}, {"novel_id", "n"}, {"number", 1}, {"title", "t"}};
  const Case cases[] = {
      {"no stage and author",
       {{"id", "n"}, {"title", "t"}, {"target_chapters", 1}},
       "书的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这个问题"
       "（缺少字段：author, stage）"},
      {"chapter without text",
       {{"id", "n"},
        {"title", "t"},
        {"author", "a"},
        {"target_chapters", 1},
        {"stage", "planning"},
        {"chapters", {chapter}}},
       "书的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这个问题"
       "（其中一章缺少字段：content, word_count）"},
      {"unknown stage",
       {{"id", "n"}, {"title", "t"}, {"author", "a"}, {"target_chapters", 1}, {"stage", "x"}},
       "书的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这个问题"
       "（“x”不是有效的 NovelStage "
       "取值，可选：planning、macro_planning、act_planning、writing、auditing、reviewing、paused_"
       "for_review、completed，请改用其中之一）"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    try {
      NovelMapper::from_dict(row.map);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The whole text is compared, so a change in the wording, or in the stage names offered as
      // choices, has to be made here too.
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  // This map lacks no field, but its only chapter has number 2. The novel's own rules turn that
  // down, with an InvalidOperationError in place of the invalid_argument for incomplete maps.
  ordered_json out_of_order = {
      {"id", "n"}, {"title", "t"}, {"author", "a"}, {"target_chapters", 1}, {"stage", "planning"}};
  ordered_json second = chapter;
  second["number"] = 2;
  second["content"] = "";
  second["word_count"] = 0;
  out_of_order["chapters"] = {second};
  EXPECT_THROW(NovelMapper::from_dict(out_of_order), InvalidOperationError);
}

// Saving b a second time replaces it where it stands, so it keeps position 0 with the title B2 and
// the list stays at two entries.
TEST(InMemoryNovelRepositoryTest, KeepsFirstStoredOrderAndPatchesFields) {
  InMemoryNovelRepository repository;
  repository.save(Novel(NovelId("b"), "B", "甲", 1));
  repository.save(Novel(NovelId("a"), "A", "甲", 1));
  repository.save(Novel(NovelId("b"), "B2", "甲", 1));
  // Patch takes column names and stored values here as well: the text "running" must arrive as the
  // enum value that the status search looks for.
  repository.patch(NovelId("a"), {{"autopilot_status", "running"}, {"beats_completed", true}});
  const auto novels = repository.list_all();
  ASSERT_EQ(novels.size(), 2u);
  EXPECT_EQ(novels[0].title, "B2");
  EXPECT_EQ(repository.find_by_autopilot_status(AutopilotStatus::kRunning).at(0).novel_id.value(),
            "a");
  EXPECT_TRUE(repository.get_by_id(NovelId("a"))->beats_completed);
  // Deleting an unknown id does nothing and does not throw.
  repository.delete_(NovelId("missing"));
  repository.delete_(NovelId("a"));
  EXPECT_FALSE(repository.exists(NovelId("a")));
}
