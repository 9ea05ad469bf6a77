#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::application::invocation {

class ContinuationRegistry;

// The keys of the autopilot continuations (the prose one is
// kAutopilotChapterProseContinuation of the contracts).
inline constexpr char kOutlinePartitionContinuation[] = "autopilot_outline_partition";
inline constexpr char kMacroPlanContinuation[] = "autopilot_macro_plan";
inline constexpr char kActPlanContinuation[] = "autopilot_act_plan";
inline constexpr char kAuditContinuation[] = "autopilot_audit";
inline constexpr char kAftermathContinuation[] = "autopilot_after_chapter_extract";

// Registers (or replaces) the six handlers. Under the DIRECT policy a handler
// only checks and reshapes the accepted text (the worker's stage reads the
// result from the commit in the same pass). Under any other policy the author
// finished the session in the panel, usually in the HTTP process: the handler
// parks the result in the book's live record, writes the stage (and for prose
// the chapter text) and sends the start signal, so that the worker's next pass
// takes the parked result without a second model call. Bad accepted content
// throws one of the "autopilot_…" codes: the commit fails, nothing is parked.
void register_autopilot_continuations(ContinuationRegistry& registry);

// What the prose handler's chapter write did.
struct ChapterDraftWrite {
  long long word_count = 0;  // characters of the stored text
  bool skipped = false;
  std::string reason;  // why it was skipped
  std::string action;  // "inserted" or "updated"
  bool duplicate_content = false;
  std::string status;
  bool completed_transition = false;  // became "completed" now
};

// Stores the accepted prose of a chapter on the process database, waiting for
// the writer. Append mode adds one beat after a blank line (a repeat of the
// tail is kept once); replace mode writes the whole chapter. Empty text never
// overwrites or appends. Throws the database's errors.
ChapterDraftWrite write_autopilot_chapter_draft(const std::string& novel_id, int chapter_number,
                                                const std::string& text, const std::string& status,
                                                bool replace);

}  // namespace vellumor::application::invocation
