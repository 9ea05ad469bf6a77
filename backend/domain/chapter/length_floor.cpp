#include "domain/chapter/length_floor.h"

#include "common/text/word_count.h"

namespace vellumor::domain {

std::int64_t chapter_length_floor(int target_words) {
  if (target_words <= 0) return 0;
  // Rounded up: a target of 1000 needs 334, since 333 is under a third.
  return (static_cast<std::int64_t>(target_words) + kChapterFloorParts - 1) / kChapterFloorParts;
}

bool far_below_target(std::int64_t words, int target_words) {
  return words < chapter_length_floor(target_words);
}

bool far_below_target(std::string_view text, int target_words) {
  // Without a target there is no floor, and nothing to count.
  if (target_words <= 0) return false;
  return far_below_target(text::count_words(text), target_words);
}

std::string far_below_target_note(std::int64_t words, int target_words) {
  return "本章正文只写出 " + std::to_string(words) + " 字，远低于目标 " +
         std::to_string(target_words) + " 字（不到三分之一），没有当作写完的一章";
}

std::string far_below_target_failure(int chapter_number, std::int64_t words, int target_words,
                                     std::string_view kept) {
  return "第 " + std::to_string(chapter_number) + " 章：" +
         far_below_target_note(words, target_words) + "，" + std::string(kept) +
         "；请检查大纲与「模型设置」中的最大输出长度，或换用其他模型";
}

}  // namespace vellumor::domain
