#pragma once

// Memory taken for one large answer (a long book's record is megabytes) must
// go back to the system once the answer is sent, instead of staying with the
// allocator of whichever thread built it.
#include <functional>

namespace vellumor::runtime {

// Fixes the allocator's thresholds, so that large buffers are mapped on their
// own and returned when freed. Call first in main, before threads start.
void configure_process_memory();

// Starts a background thread that hands the allocator's free pages back to
// the system every `interval_ms` while memory was freed since the last round.
// Idempotent; the thread lives as long as the process.
void start_memory_release(int interval_ms = 2000);

// Adds work the release thread does on every round, before it returns pages:
// closing caches that only a past load needed. Tasks must be quick and must
// not throw.
void add_memory_release_task(std::function<void()> task);

}  // namespace vellumor::runtime
