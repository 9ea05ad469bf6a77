// Pure rules of the novel records: the public stage, the id rule for new
// novels, the Variable Hub entries and the novel record's premise fallback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/novels/novel_dto.h"
#include "application/novels/novel_id_rules.h"
#include "application/novels/novel_variable_sync.h"
#include "application/novels/public_stage.h"
#include "domain/novel/novel.h"

namespace vellumor::application {
namespace {

// The record written straight from its fields is the compact dump of its JSON
// form, byte for byte, whatever its texts hold.
TEST(NovelDtoTextTest, WritesTheBytesOfTheJsonForm) {
  // The last two texts are not valid UTF-8: stray bytes, a sequence cut after two of its three
  // bytes, an encoded surrogate, an overlong form and a code point above U+10FFFF. The cut
  // sequence ends the title, but in the premise and the content more text follows it, so both
  // positions are covered.
  const std::string tricky[] = {
      "",
      "书名",
      "引号\" 反斜杠\\ 控制\x01\x1f 换行\n\t\b\f\r 删除\x7f 😀",
      "坏字节\xff\xfe 截断\xe4\xb8",
      "代理\xed\xa0\x80 过长\xc0\xaf 越界\xf4\x90\x80\x80",
  };
  for (const std::string& text : tricky) {
    SCOPED_TRACE(text);
    NovelDTO dto;
    dto.id = "n1";
    dto.title = text;
    dto.premise = text + "前提";
    dto.slug = "n1";
    dto.has_bible = true;
    dto.generation_prefs.locked_genre = text;
    dto.chapters.push_back({"c1", 1, text, text + "正文", 7});
    dto.chapters.push_back({"c2", 2, "第二章", "", 0});
    // The default handler throws on invalid UTF-8; this one writes U+FFFD instead, and the direct
    // writer has to make the same replacements.
    const auto replace = nlohmann::ordered_json::error_handler_t::replace;
    EXPECT_EQ(dto.to_json_text(), dto.to_json().dump(-1, ' ', false, replace));
    // An empty chapter list is compared too, since it has no separators to write.
    dto.chapters.clear();
    EXPECT_EQ(dto.to_json_text(), dto.to_json().dump(-1, ' ', false, replace));
  }
}

TEST(PublicStageTest, ExplicitStageWinsOnlyWhileTheAutopilotIsPlanning) {
  struct Row {
    const char* explicit_stage;
    const char* current_stage;
    const char* shown;
  };
  // A current stage that says more than planning outranks the explicit one: "completed" with
  // "writing" shows "writing", and both "paused_for_review" and "auditing" show "reviewing". When
  // the current stage is "planning", empty or unknown, the explicit stage shows, or "planning" if
  // that is empty as well.
  const Row rows[] = {
      {"writing", "planning", "writing"},
      {"writing", "", "writing"},
      {"completed", "writing", "writing"},
      {"planning", "paused_for_review", "reviewing"},
      {"planning", "auditing", "reviewing"},
      {"planning", "macro_planning", "planning"},
      {"planning", "act_planning", "planning"},
      {"reviewing", "completed", "completed"},
      {"writing", "something_new", "writing"},
      {"", "something_new", "planning"},
      {"", "", "planning"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.explicit_stage) + " / " + row.current_stage);
    EXPECT_EQ(public_stage(row.explicit_stage, row.current_stage), row.shown);
  }
}

TEST(NovelIdRuleTest, RefusesIdsThatCouldNameAPathOrHideControlCharacters) {
  // Two dots are refused anywhere in the id, not just as the whole of it. The NUL row needs its
  // explicit length, or the string would end after "a".
  const std::string bad[] = {"",
                             "   ",
                             "a/b",
                             "a\\b",
                             ".",
                             "..",
                             "x..y",
                             std::string("a\0b", 3),
                             "a\tb",
                             "a\x7f",
                             "a\xc2\x85" /* U+0085 */,
                             std::string(129, 'x'),
                             std::string(43 * 3, 'x')};
  for (const auto& id : bad) {
    // Dumped as JSON so that NUL and tab show as escapes in the trace.
    SCOPED_TRACE(nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_TRUE(new_novel_id_problem(id).has_value());
  }
  // The limit of 128 counts code points: the last id is 128 of them but 130 bytes. A dot between
  // blanks passes, so the id is not trimmed before it is compared with ".".
  const std::string good[] = {"n1",
                              "my-novel_2",
                              "长篇.一",
                              ".x",
                              " . ",
                              std::string(128, 'x'),
                              "书" + std::string(127, 'y') /* 128 code points, more bytes */};
  for (const auto& id : good) {
    SCOPED_TRACE(id);
    EXPECT_EQ(new_novel_id_problem(id), std::nullopt);
  }
  EXPECT_EQ(new_novel_id_problem(""), std::string(kNovelIdEmpty));
  EXPECT_EQ(new_novel_id_problem(std::string(129, 'x')), std::string(kNovelIdTooLong));
}

// Title and premise carry outer blanks and the chapter target is 0, so that trimming and the
// writing of zeros can be seen in the entries.
domain::Novel novel_with_genre(const std::string& genre) {
  domain::Novel novel(domain::NovelId("n1"), " 书名 ", "我", 0);
  novel.premise = "  故事  ";
  novel.target_words_per_chapter = 2000;
  novel.generation_prefs.locked_genre = genre;
  return novel;
}

std::string value_of(const std::vector<NovelVariableWrite>& writes, const std::string& key) {
  for (const auto& write : writes) {
    if (write.key == key) return write.value_json;
  }
  // Written values are JSON text, which this marker is not, so it cannot be mistaken for one.
  return "<absent>";
}

TEST(NovelVariableSyncTest, SplitsTheGenreLabelAndSkipsEmptyTexts) {
  struct Row {
    const char* genre;
    const char* major;
    const char* theme;
  };
  // The first part is the major genre and the rest, joined with " / ", the theme. Empty parts drop
  // out: " a / / b " gives "a" and "b". With a single part no theme entry is written at all.
  const Row rows[] = {
      {"东方玄幻/仙侠", "\"东方玄幻\"", "\"仙侠\""},
      {"a/b/c", "\"a\"", "\"b / c\""},
      {" a / / b ", "\"a\"", "\"b\""},
      {"都市", "\"都市\"", "<absent>"},
      {"", "<absent>", "<absent>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.genre);
    const auto writes = build_novel_variable_writes(novel_with_genre(row.genre));
    EXPECT_EQ(value_of(writes, "novel.genre_major"), row.major);
    EXPECT_EQ(value_of(writes, "novel.genre_theme"), row.theme);
  }
  const auto writes = build_novel_variable_writes(novel_with_genre(""));
  // Integers are written even when 0; texts are trimmed.
  EXPECT_EQ(value_of(writes, "novel.target_chapters"), "0");
  EXPECT_EQ(value_of(writes, "novel.title"), "\"书名\"");
  EXPECT_EQ(value_of(writes, "novel.premise"), "\"故事\"");
  // Without a genre four entries remain, in the order title, premise, chapter target, words per
  // chapter. The assertion stops the test before the indexes below could run past the end.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].context_key, "novel_id:n1");
  EXPECT_EQ(writes[2].value_type, "integer");
  EXPECT_EQ(writes[3].display_name, "每章目标字数");
  EXPECT_EQ(writes[0].stage, "setup");
}

TEST(NovelDTOTest, FallsBackToTheGenreLineOfThePremise) {
  domain::Novel novel(domain::NovelId("n1"), "书", "我", 10);
  // No genre is locked in the preferences here, so both locked fields must come from this line,
  // while the premise itself is answered unchanged. The 0 words below are answered as the default
  // 2500.
  novel.premise = "【类型：仙侠；世界观基调：东方古典】\n故事";
  novel.target_words_per_chapter = 0;
  auto json = NovelDTO::from_domain(novel).to_json();
  EXPECT_EQ(json["locked_genre"], "仙侠");
  EXPECT_EQ(json["locked_world_preset"], "东方古典");
  EXPECT_EQ(json["target_words_per_chapter"], 2500);
  EXPECT_EQ(json["premise"], novel.premise);

  // A genre set in the preferences wins over the premise line and is trimmed.
  novel.generation_prefs.locked_genre = " 都市 ";
  EXPECT_EQ(NovelDTO::from_domain(novel).to_json()["locked_genre"], "都市");
  // Counts the fields of the first record, so adding or removing a field means changing this
  // number.
  EXPECT_EQ(json.size(), 21u);
}

// The record built by moving the chapters' texts out is the same, byte for
// byte, as the one built from a novel kept; word counts are taken before the
// texts leave.
TEST(NovelDTOTest, MovingTheChaptersOutGivesTheSameRecord) {
  domain::Novel novel(domain::NovelId("n1"), "书", "我", 10);
  novel.chapters.emplace_back("c1", novel.novel_id, 1, "第一章", "夜色沉沉，舟行江上。");
  novel.chapters.emplace_back("c2", novel.novel_id, 2, "第二章", "   ");
  novel.chapters.emplace_back("c3", novel.novel_id, 3, "", std::string(5000, 'x'));
  // The copy has to be taken first, because the next line empties the novel's chapters.
  const NovelDTO copied = NovelDTO::from_domain(novel);
  const NovelDTO moved = NovelDTO::from_domain(std::move(novel));
  EXPECT_EQ(moved.to_json_text(), copied.to_json_text());
  // The first chapter has eight ideographs, its two punctuation marks counting nothing, and the
  // blank one adds 0. Counting after the texts had moved would give 0 for the whole book.
  EXPECT_EQ(moved.total_word_count, 8 + 1);  // the ideographs, and the run of x as one word
  EXPECT_EQ(moved.chapters[2].content.size(), 5000u);
}

}  // namespace
}  // namespace vellumor::application
