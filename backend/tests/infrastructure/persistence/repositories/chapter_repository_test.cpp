/*
 * Checks how chapters are stored, read back and turned into JSON maps. A save replaces the fields
 * of an existing row but keeps its number, while save_text and replace_text change the text and
 * leave columns such as title and outline as stored. Tests write by one of these paths and read
 * back through the repository, or count with SQL for columns such as content_length and
 * autopilot_draft. Plain SQL also sets up states the test wants in the table directly, each
 * followed by its own commit. The mapper tests need no database.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/chapter_mapper.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

class ChapterRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The chapters below belong to n1, so it is added before a test body runs.
    add_novel("n1");
  }
  SqliteWritesBypass bypass_;
};

}  // namespace

TEST_F(ChapterRepositoryTest, SaveUpdatesTextsButNeverNovelOrNumber) {
  SqliteChapterRepository repository(*db_);
  Chapter chapter("c1", NovelId("n1"), 1, "起", "第一稿", "大纲", ChapterStatus::kReviewing);
  // Score and hint are set on the first save so that the second one can be seen to clear them.
  chapter.plot_tension = 61.5;
  chapter.update_generation_hint("  只写对话 ");
  repository.save(chapter);

  // The same id makes this an update: title, text and status are taken over, but the 7 is dropped
  // and the row stays number 1.
  Chapter changed("c1", NovelId("n1"), 7, "承", "第二稿");
  changed.status = ChapterStatus::kCompleted;
  repository.save(changed);
  const Chapter read = repository.get_by_id(ChapterId("c1")).value();
  EXPECT_EQ(read.number, 1);
  EXPECT_EQ(read.title, "承");
  EXPECT_EQ(read.content(), "第二稿");
  EXPECT_EQ(read.status, ChapterStatus::kCompleted);
  // The replacing record was never scored: its dimensions are null.
  EXPECT_EQ(read.plot_tension, std::nullopt);
  // The composite score does not follow the dimensions to null; it holds the 50.0 of a new
  // Chapter.
  EXPECT_EQ(read.tension_score, 50.0);
  EXPECT_EQ(read.generation_hint, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 1);

  // Number 0 is accepted, and this chapter is listed first although it was saved second.
  repository.save(Chapter("c0", NovelId("n1"), 0, "序"));
  const auto listed = repository.list_by_novel(NovelId("n1"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id(), "c0");
  EXPECT_EQ(repository.get_by_novel_and_number(NovelId("n1"), 1)->id(), "c1");
  EXPECT_FALSE(repository.get_by_novel_and_number(NovelId("n1"), 9).has_value());
  EXPECT_TRUE(repository.exists(ChapterId("c0")));
  EXPECT_FALSE(repository.exists(ChapterId("c9")));
}

// A text write may read a row that another writer changes before the text
// is stored: what it did not change must not go back to what it read.
TEST_F(ChapterRepositoryTest, ATextWriteLeavesTheRestOfTheRowAsStored) {
  SqliteChapterRepository repository(*db_);
  repository.save(Chapter("c1", NovelId("n1"), 1, "起", "第一稿", "大纲"));

  // This copy is read before the other writer saves, so it still holds the old title and no hint
  // when its text is stored below.
  Chapter read = repository.find_by_number(NovelId("n1"), 1).value();
  EXPECT_EQ(read.outline, "大纲");
  Chapter other = repository.get_by_id(ChapterId("c1")).value();
  other.title = "新题";
  other.update_generation_hint("只写对话");
  repository.save(other);

  read.update_content("第二稿");
  // Storing the whole record here would put the old title back and wipe the hint.
  repository.save_text(read);
  const Chapter stored = repository.get_by_id(ChapterId("c1")).value();
  EXPECT_EQ(stored.content(), "第二稿");
  EXPECT_EQ(stored.title, "新题");
  EXPECT_EQ(stored.generation_hint, "只写对话");
  // The length counts characters, not bytes: three here, though they take nine bytes in UTF-8.
  EXPECT_EQ(count("SELECT content_length FROM chapters WHERE id = 'c1'"), 3);

  // A row that went away in between is stored whole, as save() would.
  db_->get_connection().execute("DELETE FROM chapters");
  db_->get_connection().commit();
  repository.save_text(read);
  // The row was deleted, so the outline can only come from the copy held in read.
  EXPECT_EQ(repository.get_by_id(ChapterId("c1"))->outline, "大纲");
  EXPECT_FALSE(repository.find_by_number(NovelId("n1"), 2).has_value());
}

// A text write finds its row as it writes it: the answer carries what was
// stored besides the text, and a missing chapter is neither written nor made.
TEST_F(ChapterRepositoryTest, ReplacingTheTextAnswersTheStoredRow) {
  SqliteChapterRepository repository(*db_);
  Chapter chapter("c1", NovelId("n1"), 1, "起", "第一稿", "大纲", ChapterStatus::kReviewing);
  chapter.plot_tension = 61.5;
  chapter.update_generation_hint("只写对话");
  repository.save(chapter);

  // Counts the callback runs, to show that one successful replacement calls it once.
  int queued = 0;
  const Chapter saved =
      repository.replace_text(NovelId("n1"), 1, "第二稿😀", [&] { ++queued; }).value();
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(saved.id(), "c1");
  EXPECT_EQ(saved.content(), "第二稿😀");
  EXPECT_EQ(saved.title, "起");
  EXPECT_EQ(saved.outline, "大纲");
  EXPECT_EQ(saved.status, ChapterStatus::kReviewing);
  EXPECT_EQ(saved.plot_tension, 61.5);
  EXPECT_EQ(saved.generation_hint, "只写对话");
  // Read again from the table, because the returned chapter alone would not prove that the text
  // was stored.
  const Chapter stored = repository.get_by_id(ChapterId("c1")).value();
  EXPECT_EQ(stored.content(), "第二稿😀");
  EXPECT_EQ(stored.outline, "大纲");
  // The emoji counts as one character: 3 + 1 = 4, where UTF-16 units would give 5.
  EXPECT_EQ(count("SELECT content_length FROM chapters WHERE id = 'c1'"), 4);

  EXPECT_FALSE(repository.replace_text(NovelId("n1"), 2, "无", [&] { ++queued; }).has_value());
  // An unknown novel gives an empty answer as well, and a null callback is accepted.
  EXPECT_FALSE(repository.replace_text(NovelId("n9"), 1, "无", nullptr).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 1);
}

// The autopilot takes up only its own unfinished text: every text written
// here is the author's, so each way of writing one drops the mark, and a save
// that leaves the text as it was keeps it.
TEST_F(ChapterRepositoryTest, WritingTheTextMakesItTheAuthorsAndOtherColumnsLeaveItsOwner) {
  SqliteChapterRepository repository(*db_);
  repository.save(Chapter("c1", NovelId("n1"), 1, "起", "前三拍", "", ChapterStatus::kDraft));
  // Sets the mark straight in the table, as if the autopilot had written the current text.
  const auto marked = [&] {
    db_->get_connection().execute("UPDATE chapters SET autopilot_draft = 1 WHERE id = 'c1'");
    db_->get_connection().commit();
  };
  const auto mark = [&] { return count("SELECT autopilot_draft FROM chapters WHERE id = 'c1'"); };

  marked();
  Chapter same = repository.get_by_id(ChapterId("c1")).value();
  // The text goes back exactly as it was read, so this save must leave the mark at 1.
  same.outline = "章前执行剧本";
  repository.save(same);
  EXPECT_EQ(mark(), 1) << "an outline stored over the autopilot's draft";

  struct Case {
    const char* name;
    std::function<void()> write;
  };
  // The cases run in turn on the same row, and each stores a text that differs from the one
  // before. A repeated text would not do, since a save with unchanged text keeps the mark.
  const std::vector<Case> cases = {
      {"save", [&] { repository.save(Chapter("c1", NovelId("n1"), 1, "起", "作者改过的稿")); }},
      {"save_text",
       [&] {
         Chapter read = repository.get_by_id(ChapterId("c1")).value();
         read.update_content("作者又改了一句");
         repository.save_text(read);
       }},
      {"replace_text",
       [&] { repository.replace_text(NovelId("n1"), 1, "作者的最后一稿", nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, since the write before it cleared the mark and a leftover 0 would
    // let the next case pass unproved.
    marked();
    c.write();
    EXPECT_EQ(mark(), 0);
  }
}

TEST_F(ChapterRepositoryTest, StoredOddValuesReadAsDefaults) {
  // Inserted with SQL to get a status the domain does not know and null texts into the row.
  // Reading must fall back to draft and empty strings instead of failing.
  db_->get_connection().execute(
      "INSERT INTO chapters (id, novel_id, number, status, outline, generation_hint, content) "
      "VALUES ('c1', 'n1', 1, 'archived', NULL, NULL, NULL)");
  db_->get_connection().commit();
  const Chapter read = SqliteChapterRepository(*db_).get_by_id(ChapterId("c1")).value();
  EXPECT_EQ(read.status, ChapterStatus::kDraft);
  EXPECT_EQ(read.outline, "");
  EXPECT_EQ(read.generation_hint, "");
  EXPECT_EQ(read.word_count().value(), 0);
}

TEST_F(ChapterRepositoryTest, TensionScoreIsCheckedBeforeItIsWritten) {
  SqliteChapterRepository repository(*db_);
  repository.save(Chapter("c1", NovelId("n1"), 1, "起"));
  // The upper bound is included: 100 is stored, 100.5 is refused.
  repository.update_tension_score("n1", 1, 100);
  EXPECT_EQ(repository.get_by_id(ChapterId("c1"))->tension_score, 100.0);
  try {
    repository.update_tension_score("n1", 1, 100.5);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The whole message is compared, including the refused value written as 100.5, so a change of
    // wording has to be made here too.
    EXPECT_STREQ(e.what(), "张力分须在 0 到 100 之间（收到 100.5），请改为 0 到 100 之间的分数");
  }
  // The refused call must leave the earlier score in place.
  EXPECT_EQ(repository.get_by_id(ChapterId("c1"))->tension_score, 100.0);
}

TEST(ChapterMapperTest, TitleComesFromTheFirstHeadingLine) {
  struct Case {
    const char* content;
    const char* title;
  };
  // The first heading line decides. Spaces around the marks are dropped, and a later heading is
  // ignored. A bare # also ends the search: the heading after it is not used, and the chapter
  // keeps its own title, as it does with no heading at all.
  const Case cases[] = {
      {"## 风起\n正文", "风起"},
      {"前言\n  #   第二节  \n# 第三节", "第二节"},
      {"#\n# 后来", "原题"},
      {"没有标题", "原题"},
      {"", "原题"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.content);
    const ordered_json map =
        ChapterMapper::to_dict(Chapter("c1", NovelId("n1"), 2, "原题", row.content));
    EXPECT_EQ(map["title"], row.title);
  }
  const ordered_json map =
      ChapterMapper::to_dict(Chapter("c1", NovelId("n1"), 2, "原题", "一二 三"));
  // Comparing the dumped text fixes the key order as well as the values. The word count is 3
  // because the space between the characters is not counted.
  EXPECT_EQ(
      map.dump(),
      R"({"id":"c1","novel_id":"n1","number":2,"title":"原题","content":"一二 三","word_count":3})");
  EXPECT_EQ(ChapterMapper::from_dict(map).number, 2);
}

TEST(ChapterMapperTest, RefusesIncompleteOrBadMaps) {
  try {
    // Two fields are left out, and the message must name both, so the check cannot stop at the
    // first one missing.
    ChapterMapper::from_dict({{"id", "c"}, {"novel_id", "n"}, {"number", 1}, {"title", "t"}});
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "章节的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并"
                 "反馈这个问题（缺少字段：content, word_count）");
  }
  try {
    // Every field is present here, but the novel id is a single space. The reason for refusing it
    // appears in brackets inside the same damaged-data message.
    ChapterMapper::from_dict({{"id", "c"},
                              {"novel_id", " "},
                              {"number", 1},
                              {"title", "t"},
                              {"content", ""},
                              {"word_count", 0}});
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "章节的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这个问"
        "题（书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试）");
  }
}

// Fault: a new chapter row held 50.0 in every tension column and a stored
// null read back as 50.0, so an unscored chapter looked scored at 50.
TEST_F(ChapterRepositoryTest, UnscoredTensionStaysNullWhicheverPathInserts) {
  struct Case {
    const char* name;
    const char* insert;  // values of tension_score, plot, emotional, pacing
    std::optional<double> plot;
  };
  // Four values of 50.0 in a new row are taken as unscored, so plot reads as null. Real scores
  // such as 61.5, 75, 60, 45 are kept, and plot reads 75.
  const Case kCases[] = {
      {"columns left to their defaults", "", std::nullopt},
      {"an older path writing every default", "50.0, 50.0, 50.0, 50.0", std::nullopt},
      {"real scores kept", "61.5, 75, 60, 45", 75.0},
      {"a null composite stays null", "NULL, NULL, NULL, NULL", std::nullopt},
  };
  // Serves as chapter number and as id suffix, so the cases become t1 to t4 and do not clash.
  int number = 1;
  SqliteChapterRepository repository(*db_);
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    const std::string id = "t" + std::to_string(number);
    auto& connection = db_->get_connection();
    // With no values given, the tension columns are left out of the statement and the table's own
    // defaults apply.
    if (std::string(row.insert).empty()) {
      connection.execute("INSERT INTO chapters (id, novel_id, number) VALUES (?, 'n1', ?)",
                         json::array({id, number}));
    } else {
      // The scores are joined into the SQL text because they are a ready list of literals, NULL
      // included; id and number are still bound.
      connection.execute(
          std::string("INSERT INTO chapters (id, novel_id, number, tension_score, plot_tension, "
                      "emotional_tension, pacing_tension) VALUES (?, 'n1', ?, ") +
              row.insert + ")",
          json::array({id, number}));
    }
    connection.commit();
    const Chapter read = repository.get_by_id(ChapterId(id)).value();
    EXPECT_EQ(read.plot_tension, row.plot);
    ++number;
  }
  // t4 is the row with the null composite, which must not read back as 50.0.
  EXPECT_EQ(repository.get_by_id(ChapterId("t4"))->tension_score, std::nullopt);

  // A chapter saved through the repository keeps null dimensions too, and a
  // later scoring to all 50s (an update) is kept.
  repository.save(Chapter("fresh", NovelId("n1"), 9, "新"));
  // Asks the table itself, so a null made up while reading could not pass for a stored one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE id = 'fresh' AND plot_tension IS NULL AND "
                  "tension_score = 50.0"),
            1);
  auto& connection = db_->get_connection();
  // The same three 50s that mean unscored on insert are a real result on update, so they must
  // survive.
  connection.execute(
      "UPDATE chapters SET plot_tension = 50, emotional_tension = 50, pacing_tension = 50 WHERE id "
      "= ?",
      json::array({"fresh"}));
  connection.commit();
  EXPECT_EQ(repository.get_by_id(ChapterId("fresh"))->plot_tension, 50.0);
}
