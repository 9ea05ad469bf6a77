#pragma once

#include <cstddef>
#include <future>
#include <optional>

#include "infrastructure/persistence/queue/persistence_command.h"

namespace vellumor::persistence {

// Where a process's persistence commands go. In the HTTP process it is the
// local queue that the writer consumes; in the worker process it is the channel
// to the HTTP process. Commands keep their submission order.
class CommandChannel {
 public:
  virtual ~CommandChannel() = default;

  // Hands the command over without waiting for the database. False when the
  // channel refused it.
  virtual bool submit(PersistenceCommand command) = 0;

  // Like submit(), and answers a future that is fulfilled once the writer has
  // finished the command (success or the writer's error). nullopt when refused.
  virtual std::optional<std::future<CommandResult>> submit_tracked(PersistenceCommand command) = 0;

  // Commands submitted and not yet finished (queued plus being executed), or
  // nullopt when the channel cannot tell.
  virtual std::optional<std::size_t> outstanding() const = 0;
};

}  // namespace vellumor::persistence
