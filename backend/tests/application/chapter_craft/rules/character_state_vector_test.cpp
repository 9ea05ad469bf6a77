/*
 * Checks how character state is stored per novel, updated from JSON and rendered as the lock text
 * used in prompts. A vector comes into being through get_or_create or update_from_bible, and
 * generate_lock_block then renders the stored vectors of the names asked for. Much of the checking
 * is on rendered text, so a changed label, line order or blank line shows up here. One manager may
 * be shared by threads, which the last test exercises.
 */
#include "application/chapter_craft/rules/character_state_vector_manager.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellumor::application::chapter_craft::rules {
namespace {

using nlohmann::json;

TEST(CharacterStateVectorTest, AFreshVectorRendersItsDefaults) {
  CharacterStateVectorManager manager;
  // The habit line is present but empty because a fresh vector has a habit record without a
  // primary habit. Rule 2 then uses its general wording.
  EXPECT_EQ(manager.get_or_create("n1", "林羽").to_lock_text(),
            "━━━ 角色状态锁：林羽 ━━━\n"
            "- 身体：正常\n"
            "- 情绪底色：平稳\n"
            "- 紧张习惯：\n"
            "- 声线指纹：colloquial\n"
            "- 反应模式：confront\n"
            "\n"
            "锁定规则：\n"
            "1. 声线指纹不可偏离\n"
            "2. 紧张习惯必须一致——遇到压力时林羽会有特定反应\n"
            "3. 信息边界不可突破——林羽不知道的事不能写他知道\n"
            "4. 身体状态有惯性——不会突然恢复或恶化");
}

TEST(CharacterStateVectorTest, BibleUpdatesShowInTheLock) {
  CharacterStateVectorManager manager;
  manager.update_from_bible("n1", "林羽",
                            {{"physical_state", "左臂有伤"},
                             {"voice_print",
                              {{"common_expressions", {"嗯哼"}},
                               {"vocabulary_style", "colloquial"},
                               {"not_a_field", "ignored"}}},
                             {"nervous_habit", {{"primary", "摸耳垂"}, {"secondary", "清嗓子"}}}});
  const std::string lock = manager.generate_lock_block("n1", {"林羽"});
  EXPECT_NE(lock.find("- 身体：左臂有伤\n"), std::string::npos);
  EXPECT_NE(lock.find("- 紧张习惯：摸耳垂\n  次习惯：清嗓子\n"), std::string::npos);
  EXPECT_NE(lock.find("- 声线指纹：colloquial\n  口头禅：嗯哼\n"), std::string::npos);
  // Rule 2 names the primary habit alone; the secondary one stays on its own line above.
  EXPECT_NE(lock.find("遇到压力时林羽会摸耳垂\n"), std::string::npos);

  // Four expressions show three; a later partial update keeps the rest.
  manager.update_from_bible("n1", "林羽",
                            {{"emotional_baseline", "压着火"},
                             {"voice_print", {{"common_expressions", {"一", "二", "三", "四"}}}}});
  const CharacterStateVector vector = manager.get_or_create("n1", "林羽");
  EXPECT_EQ(vector.physical_state, "左臂有伤");
  EXPECT_EQ(vector.emotional_baseline, "压着火");
  EXPECT_NE(vector.to_lock_text().find("  口头禅：一、二、三\n"), std::string::npos);
}

TEST(CharacterStateVectorTest, UnknownFactsAndDescriptionsTakePrecedence) {
  CharacterStateVector vector;
  vector.character_name = "苏晚";
  vector.voice_print = VoicePrint{"苏晚"};
  vector.voice_print->description = "短句，爱反问";
  vector.reaction_pattern = ReactionPattern{"苏晚"};
  vector.reaction_pattern->description = "先退后进";
  // Four facts are given and three expected. The searched text runs straight from the third to the
  // blank line, so a rendered 第四件 would break the match.
  vector.info_boundary =
      InfoBoundary{"苏晚", {}, {"父亲还活着", "信是假的", "钥匙在井里", "第四件"}, {}};
  const std::string lock = vector.to_lock_text();
  EXPECT_NE(lock.find("- 声线指纹：短句，爱反问\n- 反应模式：先退后进\n- 未知信息：父亲还活着; "
                      "信是假的; 钥匙在井里\n\n锁定规则："),
            std::string::npos);
  // No habit record: no habit line, and rule 2 falls back.
  EXPECT_EQ(lock.find("- 紧张习惯："), std::string::npos);
  EXPECT_NE(lock.find("会有特定反应"), std::string::npos);
}

TEST(CharacterStateVectorTest, LockBlockSkipsNamesWithoutAVectorAndCreatesNone) {
  CharacterStateVectorManager manager;
  manager.get_or_create("n1", "苏晚");
  const std::string block = manager.generate_lock_block("n1", {"林羽", "苏晚"});
  EXPECT_EQ(block, manager.get_or_create("n1", "苏晚").to_lock_text());
  EXPECT_EQ(manager.generate_lock_block("n1", {"林羽"}), "");
  manager.get_or_create("n1", "林羽");
  // Blocks follow the order of the names passed, not of creation: 苏晚 was created first but comes
  // second.
  EXPECT_NE(manager.generate_lock_block("n1", {"林羽", "苏晚"})
                .find("4. 身体状态有惯性——不会突然恢复或恶化\n\n━━━ 角色状态锁：苏晚"),
            std::string::npos);
  // Both vectors exist here but have an empty primary habit, so the fallback text is returned.
  EXPECT_EQ(manager.get_nervous_habits_text("n1", {"林羽", "苏晚"}), "由角色背景决定");
}

TEST(CharacterStateVectorTest, OneNameInTwoBooksKeepsTwoVectors) {
  // Vectors keyed by name alone let one book's 「林羽」 carry the other
  // book's body state and habits into its prompts.
  CharacterStateVectorManager manager;
  manager.update_from_bible(
      "book-a", "林羽",
      {{"physical_state", "断了一条腿"}, {"nervous_habit", {{"primary", "摸刀"}}}});
  manager.update_from_bible("book-b", "林羽", {{"physical_state", "刚睡醒"}});
  EXPECT_NE(manager.generate_lock_block("book-a", {"林羽"}).find("- 身体：断了一条腿"),
            std::string::npos);
  const std::string other = manager.generate_lock_block("book-b", {"林羽"});
  EXPECT_NE(other.find("- 身体：刚睡醒"), std::string::npos);
  EXPECT_EQ(other.find("摸刀"), std::string::npos);
  EXPECT_EQ(manager.get_nervous_habits_text("book-b", {"林羽"}), "由角色背景决定");
  EXPECT_EQ(manager.get_nervous_habits_text("book-a", {"林羽"}), "林羽：摸刀");
  // An empty novel id matches neither book and must not act as a wildcard over them.
  EXPECT_EQ(manager.generate_lock_block("", {"林羽"}), "");
}

TEST(CharacterStateVectorTest, UpdatesAndReadsFromSeveralThreadsStayWhole) {
  CharacterStateVectorManager manager;
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < 4; ++thread_idx) {
    // thread_idx is captured by value because the loop variable changes while the threads run; the
    // manager is shared by reference.
    threads.emplace_back([&, thread_idx] {
      const std::string novel = "n" + std::to_string(thread_idx);
      for (int index = 0; index < 200; ++index) {
        manager.update_from_bible(novel, "角色" + std::to_string(index % 7),
                                  {{"physical_state", "第" + std::to_string(index)}});
        // Reading after each write makes reads overlap with other threads' inserts into the same
        // manager.
        manager.generate_lock_block(novel, {"角色0", "角色1", "角色2"});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int thread_idx = 0; thread_idx < 4; ++thread_idx) {
    // 角色4 is written when index % 7 is 4. The last such index below 200 is 27 * 7 + 4 = 193.
    EXPECT_EQ(manager.get_or_create("n" + std::to_string(thread_idx), "角色4").physical_state,
              "第193");
  }
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::rules
