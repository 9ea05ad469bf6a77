#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "infrastructure/persistence/queue/persistence_command.h"
#include "infrastructure/runtime/runtime_json.h"
#include "infrastructure/runtime/worker/stop_event.h"

namespace vellumor::persistence {
class CommandChannel;
}

namespace vellumor::runtime {

class ChannelEndpoint;
class FrameTransport;
class SharedDict;
class StreamRelay;

// The worker's end of the channel to the backend. It offers the worker what
// the backend holds: the shared dictionary (client), the stream queue
// (relay), the persistence queue (commands travel to the backend's writer).
// Control frames set or clear the per-novel stop flags on arrival; the
// shutdown frame, or the end of the channel (the backend is gone), sets the
// stop event.
//
// Thread safety: any thread.
class ParentLink {
 public:
  explicit ParentLink(std::unique_ptr<FrameTransport> transport);
  ParentLink(const ParentLink&) = delete;
  ParentLink& operator=(const ParentLink&) = delete;
  ~ParentLink();

  void start();

  std::shared_ptr<SharedDict> shared_dict() const { return dict_; }
  std::shared_ptr<StreamRelay> stream_relay() const { return relay_; }
  std::weak_ptr<ChannelEndpoint> endpoint() const { return endpoint_; }

  // The worker's persistence channel: commands travel to the backend's
  // writer in submission order. A tracked command's future is fulfilled when
  // the writer has finished it, or with a failure when the channel ends first.
  // `outstanding()` asks the backend.
  std::shared_ptr<persistence::CommandChannel> command_channel() const { return commands_; }

  StopEvent& stop_event() { return stop_event_; }
  void close();

 private:
  class ChannelCommands;
  friend class ChannelCommands;

  bool submit_command(const Json& command);
  std::optional<std::future<persistence::CommandResult>> submit_tracked(const Json& command);
  std::optional<std::size_t> outstanding();
  void on_persist_done(const Json& frame);
  void fail_tracked(const std::string& reason);

  const std::shared_ptr<ChannelEndpoint> endpoint_;
  std::shared_ptr<SharedDict> dict_;
  std::shared_ptr<StreamRelay> relay_;
  std::shared_ptr<persistence::CommandChannel> commands_;
  StopEvent stop_event_;

  std::atomic<std::uint64_t> next_tracking_id_{1};
  std::mutex mu_;
  std::map<std::uint64_t, std::promise<persistence::CommandResult>> tracked_;  // Guarded by mu_.
};

}  // namespace vellumor::runtime
