// The engine's foreshadow thread and chapter entities.

#include "engine/core/foreshadow/foreshadow.h"

#include <gtest/gtest.h>

#include "engine/core/foreshadow/engine_chapter.h"

namespace vellumor::engine {
namespace {

TEST(ForeshadowTest, ConstructionChecksInOrder) {
  struct Row {
    int chapter;
    const char* description;
    double weight;
    const char* error;
  };
  // The rows fix the order of the checks. The first breaks all three rules and must report the
  // chapter; the second has a valid chapter and must report the description, where blanks count as
  // empty; the last two leave the weight as the fault, just above and just below its range.
  const Row rows[] = {
      {0, " ", 2.0, "伏笔的埋设章节须从第 1 章起，请修改后重试"},
      {1, " \t", 2.0, "描述不能为空，请填写描述后重试"},
      {1, "玉佩", 1.01, "伏笔的情感权重须在 0.0 到 1.0 之间，请修改后重试"},
      {1, "玉佩", -0.1, "伏笔的情感权重须在 0.0 到 1.0 之间，请修改后重试"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    try {
      Foreshadow(ForeshadowId("f"), row.description, row.chapter, row.weight);
      // Without this line a constructor that throws nothing would let the row pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), row.error);
    }
  }
  // The limits themselves are allowed: chapter 1 and weight 1.0.
  EXPECT_NO_THROW(Foreshadow(ForeshadowId("f"), "玉佩", 1, 1.0));
}

TEST(ForeshadowTest, TransitionsFollowTheTable) {
  using S = ForeshadowStatus;
  struct Row {
    S from;
    const char* operation;
    S to;
  };
  // A transition that does not apply is ignored without an exception: referencing an awakening
  // thread, awakening a resolved one and resolving an abandoned one leave the status as it was.
  // Abandoning works even from resolved.
  const Row rows[] = {
      {S::kPlanted, "reference", S::kReferenced}, {S::kAwakening, "reference", S::kAwakening},
      {S::kPlanted, "awaken", S::kAwakening},     {S::kReferenced, "awaken", S::kAwakening},
      {S::kResolved, "awaken", S::kResolved},     {S::kAwakening, "resolve", S::kResolved},
      {S::kAbandoned, "resolve", S::kAbandoned},  {S::kResolved, "abandon", S::kAbandoned},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(to_text(row.from)) + " " + row.operation);
    Foreshadow thread = Foreshadow::create("玉佩", 1);
    // The status is set directly, so a row can start anywhere without first walking through other
    // transitions.
    thread.status = row.from;
    if (std::string(row.operation) == "reference") thread.reference(7);
    if (std::string(row.operation) == "awaken") thread.awaken();
    if (std::string(row.operation) == "resolve") thread.resolve(9);
    if (std::string(row.operation) == "abandon") thread.abandon();
    EXPECT_EQ(thread.status, row.to);
  }
  Foreshadow thread = Foreshadow::create("玉佩", 1);
  thread.reference(7);
  // A second reference from the same chapter is not counted, so both the count and the chapter
  // list stay at one entry.
  thread.reference(7);
  EXPECT_EQ(thread.reference_count, 1);
  EXPECT_EQ(thread.reference_chapters, std::vector<int>{7});
  // The instruction is empty until the thread is awakening; a referenced thread gives none.
  EXPECT_EQ(thread.to_t0_awakening_instruction(), "");
  thread.awaken();
  EXPECT_EQ(
      thread.to_t0_awakening_instruction(),
      "[伏笔苏醒提醒 - 第1章埋设]\n伏笔内容：玉佩\n请在描写相关场景时自然呼应此伏笔的氛围和意象");
  // A level outside the known ones is written as "unknown" instead of failing the whole map.
  thread.binding_level = 7;
  EXPECT_EQ(thread.to_dict()["binding_level"], "unknown");
}

TEST(ForeshadowTest, CoreThreadsMustBindToAnEventOrTheWorld) {
  // At weight 0.9 the thread is core, so binding level 2 is refused and level 3 accepted.
  EXPECT_FALSE(Foreshadow(ForeshadowId("f"), "玉佩", 1, 0.9, 2).validate_binding());
  EXPECT_TRUE(Foreshadow(ForeshadowId("f"), "玉佩", 1, 0.9, 3).validate_binding());
  // The core limit is exclusive: a weight of exactly 0.8 is not core, so even binding level 1 is
  // valid.
  Foreshadow edge(ForeshadowId("f"), "玉佩", 1, 0.8, 1);
  EXPECT_TRUE(edge.validate_binding());
  EXPECT_FALSE(edge.is_core());
}

TEST(EngineChapterTest, TensionAndWordCounts) {
  Chapter chapter;
  // With no arguments the update settles on the middle value, 50.
  chapter.update_tension();
  EXPECT_DOUBLE_EQ(chapter.tension_score, 50.0);
  // A plot value of 120 is stored as 100, the top of the scale.
  chapter.update_tension(120, 30, 60);
  EXPECT_DOUBLE_EQ(chapter.plot_tension, 100.0);
  EXPECT_DOUBLE_EQ(chapter.tension_score, 62.5);

  chapter.add_paragraph({"一二三四五 六七八九十"});
  chapter.add_paragraph({"甲乙丙丁戊己庚辛壬癸\n子丑寅卯辰"});
  // The space and the newline are not counted: 10 characters in the first paragraph and 15 in the
  // second make 25.
  EXPECT_EQ(chapter.word_count(), 25u);
  // The content follows the position field, not the order of the vector, so position 5 moves the
  // first paragraph behind the second. Paragraphs are joined by a blank line.
  chapter.paragraphs[0].position = 5;
  chapter.update_content_from_paragraphs();
  EXPECT_EQ(chapter.content, "甲乙丙丁戊己庚辛壬癸\n子丑寅卯辰\n\n一二三四五 六七八九十");
  EXPECT_EQ(Paragraph{"全角\u3000空格"}.word_count(), 5u);  // the ideographic space counts

  // One violation fails the chapter even with a score of 0.9, whereas 0.6 without violations
  // passes.
  EXPECT_FALSE((ChapterQualityScore{0, 0, 0, 0, 0.9, {"违规"}}.is_passing()));
  EXPECT_TRUE((ChapterQualityScore{0, 0, 0, 0, 0.6, {}}.is_passing()));
}

}  // namespace
}  // namespace vellumor::engine
