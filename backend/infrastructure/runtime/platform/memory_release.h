#pragma once

// Memory taken for one large answer (a long book's record is megabytes) must
// go back to the system once the answer is sent, instead of staying with the
// allocator of whichever thread built it.
#include <functional>

namespace vellumor::runtime {

// Runs the program again, as the same process, with the allocator's
// per-thread caches of small blocks switched off, unless the environment
// (GLIBC_TUNABLES) already says how many they keep. Each thread's cache held
// thousands of blocks it had freed, spread over the heap: after a load they
// kept megabytes of pages that no trim could hand back. Without them the
// after-save digests took the same CPU.
// Call first in main, before anything else; returns only when the program
// already runs so or cannot be run again (then it goes on as it is).
void run_without_thread_caches(char** argv);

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
