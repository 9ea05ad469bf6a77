#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"

// The decisions of the beat-by-beat writer that need no host: the length
// thresholds of a chapter, the calm-down chapter after a climax, the outline
// wrappers, where a pass resumes, whether a chapter is complete, how a
// stopped draft is cut, and the chapter plan adopted from a reviewed answer.
// Pure; safe on any thread.
namespace vellumor::engine::autopilot {

inline constexpr int kBeatBatchWriteInterval =
    3;                                     // chapter row rewritten after every third written beat
inline constexpr int kBeatMaxRewrite = 2;  // restarts from beat 0 of an exhausted, short chapter
inline constexpr double kBeatContinuityWarning = 0.6;
inline constexpr double kStopTruncationShare = 0.4;
inline constexpr int kBeatOverTargetLog = 50;
inline constexpr int kBufferTensionThreshold =
    80;  // last chapter tension (0..100) that calls for a calm-down chapter

inline constexpr char kBeatSectionsMarker[] = "【分章叙事节拍】";
inline constexpr char kChapterOutlineMarker[] = "【章节大纲】";
inline constexpr char kBufferChapterMarker[] = "【余韵章：高潮余波】";
// The calm-down chapter's instruction, after the outline and "。".
extern const char* const kBufferChapterInstruction;

// Characters of a chapter for its target words.
struct ChapterLengthThresholds {
  int minimum = 0;  // int(0.72 × target)
  int good = 0;     // int(0.88 × target)
  int floor = 0;    // int(0.62 × target)
  int resume = 0;   // 0.7 × target, rounded up to a whole character
};
ChapterLengthThresholds chapter_length_thresholds(int target_words);

// The stored last tension is on the 0..100 scale the audit writes; 80 or
// more makes this a calm-down chapter.
bool is_buffer_chapter(int last_chapter_tension);

// The node's outline, else its description, else its title.
std::string chapter_outline_text(const std::optional<std::string>& outline,
                                 const std::optional<std::string>& description,
                                 const std::string& title);
// The outline wrapped with the knowledge base's beat sections; the outline
// unchanged when the non-empty sections join to blank.
std::string wrap_with_beat_sections(const std::string& outline,
                                    const std::vector<std::string>& sections);
// The sections that count (non-empty entries).
std::vector<std::string> usable_beat_sections(const std::vector<std::string>& sections);
std::string wrap_as_buffer_chapter(const std::string& outline);

// Ends with one of 。！？…）】》"'』」 after trimming.
bool has_clean_sentence_end(std::string_view text);
// A stopped draft: trimmed; when it does not end cleanly and its last
// 。！？… lies beyond 40 % of its length, cut right after that character.
std::string truncate_stopped_draft(std::string_view text);

// Where a pass starts, from the novel's beat position and the stored text.
struct ResumeInput {
  int current_beat_index = 0;
  bool beats_completed = false;
  int beat_count = 0;      // 0: the chapter has no beats
  int stored_length = 0;   // characters of the trimmed stored text
  std::string row_status;  // "" without a row
  bool already_audited = false;
  int target_words = 2500;
};
enum class ResumeAction {
  kWrite,               // write from `start_beat`
  kDoneAudited,         // completed and audited: nothing to do
  kToAudit,             // completed, not audited: stage "auditing"
  kForceCompletedRow,   // audited but still draft: set the row completed
  kCompleteStoredText,  // long enough, no beats left: store as completed
};
struct ResumeDecision {
  ResumeAction action = ResumeAction::kWrite;
  int start_beat = 0;
  int beat_index = 0;  // the novel's new beat position
  bool beats_completed = false;
  bool beats_exhausted_with_text = false;  // index at or past the count with text
  bool reset_past_count = false;           // index past the count without text: back to 0
  bool cleared_beats_completed = false;
  bool long_with_beats_left = false;  // ≥ 70 % but beats remain
};
ResumeDecision decide_resume(const ResumeInput& input);

// The completion rules after a pass.
struct CompletionInput {
  int length = 0;          // characters of the trimmed text
  std::int64_t words = 0;  // its text::count_words, held against the chapter's length floor
  int target_words = 2500;
  int beat_count = 0;
  int beats_done = 0;  // entry beat + productive beats of this pass
  bool clean_end = false;
  bool exhausted = false;  // beats exist and the entry beat was at or past their count
  int restarts_so_far = 0;
  bool high_energy_beat = false;
  bool suspense_ending = false;
};
// kFail: the restarts are spent and the text is still under the chapter's
// length floor; it stays a draft and the step fails, as a whole chapter that
// short does.
enum class CompletionAction { kComplete, kRestart, kStayDraft, kFail };
struct CompletionDecision {
  CompletionAction action = CompletionAction::kStayDraft;
  std::string
      rule;  // "exception", "restart", "forced", "far_below_target", "short", "beats_missing",
             // "good", "no_beats", "high_energy", "suspense", "elastic", "unmet"
};
CompletionDecision decide_completion(const CompletionInput& input);

// First 16 hex digits of the SHA-256 of the trimmed outline.
std::string outline_hash(std::string_view outline);

// The plan adopted from a reviewed partition answer: a whole valid plan as
// it is, else its atoms (or micro-beats) normalised; without a usable atom
// one atom "b1" holding the outline.
application::chapter_craft::ChapterExecutionPlan build_adopted_chapter_plan(
    const nlohmann::ordered_json& payload, const std::string& outline, int target_words,
    const std::string& novel_id, int chapter_number);

}  // namespace vellumor::engine::autopilot
