#pragma once

#include <string>
#include <vector>

#include "support/logging/log_capture.h"

// Process helpers for the worker tests, over /proc.

// True when process `pid` no longer runs (gone, or a zombie nobody reaped yet).
bool process_is_gone(int pid);

// The name the kernel shows for process `pid` (/proc/<pid>/comm).
std::string process_name(int pid);

// The children of process `pid` forked by its main thread.
std::vector<int> child_pids(int pid);
// The children forked by thread `tid` of process `pid`.
std::vector<int> child_pids_of_task(int pid, int tid);
