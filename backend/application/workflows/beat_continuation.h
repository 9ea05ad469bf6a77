#pragma once

#include <string>
#include <string_view>

// What a later beat's prompt shows of the chapter written so far, and how the
// text ends. Plain scanning of generic signals of Chinese narrative (quotation
// marks, speech verbs, action and time words); no model call, no genre words,
// never throws. Lengths count code points.
namespace vellumor::application::workflows {

inline constexpr std::size_t kMaxPriorDraftChars = 14000;   // shown whole up to this
inline constexpr std::size_t kRecentBeatsFullChars = 3000;  // recent text kept whole beyond it
inline constexpr std::size_t kRecapMaxChars = 500;

// How a text ends. All fields empty only for a blank text.
struct BeatTailAnchor {
  std::string tail_state;   // "对话中", "悬念中", "动作中", "场景转换", "叙述中"
  std::string mood_tone;    // "紧张", "愤怒", "悲伤", "悬疑", "舒缓", "日常"
  std::string last_moment;  // the last two sentences, at most 150 code points
};

// The whole trimmed text up to 14000 code points; beyond that a recap of the
// older part under one heading and the last 3000 code points under another.
std::string format_prior_draft_for_prompt(std::string_view chapter_draft_so_far);

// The transition hint for the beat at `beat_index` (from 0) of `total_beats`.
std::string build_beat_transition_directive(const BeatTailAnchor& anchor, int beat_index,
                                            int total_beats,
                                            std::string_view next_beat_description = {});

BeatTailAnchor extract_beat_tail_anchor(std::string_view prior_draft);

// Up to three speaker names joined by "、", or "".
std::string extract_paragraph_participants(std::string_view paragraph);

// The paragraph's most eventful sentence (with its last one when that also
// carries an event), at most 72 code points, or "".
std::string extract_core_event(std::string_view paragraph);

}  // namespace vellumor::application::workflows
