#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The one length floor of a chapter the model wrote whole: an answer under a
// third of the chapter's target is no chapter yet, whatever the model said
// about its stop. Every path that would store such an answer as a finished
// chapter keeps it as a draft instead, and tells the author why
// (far_below_target_note). Lengths are text::count_words, the count the
// author sees everywhere. Pure; safe on any thread.
namespace vellumor::domain {

// An answer counts as a chapter from one part in kChapterFloorParts of its
// target on: exactly a third is enough, one word less is not.
inline constexpr int kChapterFloorParts = 3;

// The fewest words a chapter of `target_words` needs; 0 for a target of 0 or
// less, which names no length (nothing is below it).
std::int64_t chapter_length_floor(int target_words);

// True when `words` is under the floor of `target_words`.
bool far_below_target(std::int64_t words, int target_words);
// The same for a text, counted by text::count_words.
bool far_below_target(std::string_view text, int target_words);

// What the author is told, in Chinese: the words written, the target and that
// the text was not taken as a finished chapter ("本章正文只写出 120 字，远低于
// 目标 2500 字（不到三分之一），没有当作写完的一章").
std::string far_below_target_note(std::int64_t words, int target_words);

// The failure of a writing step that kept such a text where the author finds
// it (`kept`: "已保留为本章草稿") instead of completing the chapter: the
// chapter, the note, where the text is, and what to do.
std::string far_below_target_failure(int chapter_number, std::int64_t words, int target_words,
                                     std::string_view kept);

}  // namespace vellumor::domain
