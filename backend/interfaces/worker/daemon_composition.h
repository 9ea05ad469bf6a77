#pragma once

#include <memory>

namespace vellumor::runtime {
class WorkerDaemon;
}

namespace vellumor::interfaces {

// The worker's composition: prepares the worker process's own environment
// (offline switches, `.env` read again without replacing set variables, the
// data folder, the log level from LOG_LEVEL) and builds the daemon it drives.
// Throws when a required piece cannot be built (an invalid LOG_LEVEL too).
std::unique_ptr<runtime::WorkerDaemon> build_daemon();

}  // namespace vellumor::interfaces
