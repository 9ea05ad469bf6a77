#pragma once

// The one range of the per-chapter target length that every layer applies
// (schemas, novel service, length tiers, autopilot), so none accepts a value
// another refuses.
namespace vellumor::application {

inline constexpr int CHAPTER_TARGET_WORDS_MIN = 500;
inline constexpr int CHAPTER_TARGET_WORDS_MAX = 20000;

// Cuts a fraction toward zero and clamps into 500..20000.
int clamp_chapter_target_words(double words);

}  // namespace vellumor::application
