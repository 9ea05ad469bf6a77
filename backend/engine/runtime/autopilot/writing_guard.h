#pragma once

#include <string>

namespace vellumor::domain {
class Novel;
}

// What is checked before the autopilot writes another chapter, whatever the
// writing mode: a book whose target is reached is finished, and a book that
// reached its protection limit stops and says so.
namespace vellumor::engine::autopilot {

class DaemonHost;

enum class WritingHalt { kNone, kBookDone, kCapReached };

// The rule alone. `chapters_with_text` counts the book's chapters that hold
// text (the author's own drafts among them).
WritingHalt writing_halt(long long chapters_with_text, long long target_chapters, long long auto_chapters,
                         long long max_auto_chapters);

// The reason a book stopped at its protection limit, as the author reads it.
std::string cap_reached_reason(long long max_auto_chapters);

// The shared-record key that carries why the autopilot stopped by itself.
inline constexpr const char* kAutopilotStopReasonKey = "autopilot_stop_reason";

// Halts the book when the rule says so: the new status and stage are stored
// and published, with the reason for a cap. True when halted (the pass ends).
bool halt_writing_if_due(DaemonHost& host, domain::Novel& novel);

}  // namespace vellumor::engine::autopilot
