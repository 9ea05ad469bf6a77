#pragma once

#include <string>

namespace vellumor::domain {
class Novel;
}

// What is checked before the autopilot writes another chapter, whatever the
// writing mode: a book that reached its protection limit stops and says so.
namespace vellumor::engine::autopilot {

class DaemonHost;

// The reason a book stopped at its protection limit, as the author reads it.
std::string cap_reached_reason(long long max_auto_chapters);

// The shared-record key that carries why the autopilot stopped by itself.
inline constexpr const char* kAutopilotStopReasonKey = "autopilot_stop_reason";

// Stops the book when the chapters the autopilot wrote reached its limit:
// the stopped status, the stage and the reason are stored and published.
// True when stopped (the pass ends).
bool halt_writing_at_cap(DaemonHost& host, domain::Novel& novel);

}  // namespace vellumor::engine::autopilot
