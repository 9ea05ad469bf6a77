#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::runtime {

// How a persistence command ended at the backend's writer, for a worker path
// that waits for its own write.
struct CommandOutcome {
  bool ok = true;
  std::string error;    // the writer's error text when !ok
  int sqlite_code = 0;  // SQLite's result code when the error came from SQLite
};

// The backend's persistence queue as the worker link needs it. Commands are
// their map form (`command_type`, `payload`, `timestamp`, `command_id`).
struct CommandSink {
  // Queues without waiting; false when refused.
  std::function<bool(const Json& command)> submit;
  // Queues and answers a future fulfilled once the writer finished the
  // command; nullopt when refused.
  std::function<std::optional<std::future<CommandOutcome>>(const Json& command)> submit_tracked;
  // Commands queued or running; nullopt when unknown.
  std::function<std::optional<std::size_t>()> outstanding;
};

}  // namespace vellumor::runtime
