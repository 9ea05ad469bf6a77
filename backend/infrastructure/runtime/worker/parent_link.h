#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "infrastructure/runtime/worker/command_relay_types.h"
#include "infrastructure/runtime/worker/stop_event.h"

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

  // Persistence commands (map form) for the backend's writer.
  bool submit_command(const Json& command);
  // The future is fulfilled when the writer has finished the command, or with
  // a failure when the channel ends first.
  std::optional<std::future<CommandOutcome>> submit_tracked(const Json& command);
  // Commands the backend's writer has not finished; nullopt when unknown.
  std::optional<std::size_t> outstanding();
  // The three above as the worker's CommandSink.
  CommandSink command_sink();

  StopEvent& stop_event() { return stop_event_; }
  void close();

 private:
  void on_persist_done(const Json& frame);
  void fail_tracked(const std::string& reason);

  const std::shared_ptr<ChannelEndpoint> endpoint_;
  std::shared_ptr<SharedDict> dict_;
  std::shared_ptr<StreamRelay> relay_;
  StopEvent stop_event_;

  std::atomic<std::uint64_t> next_tracking_id_{1};
  std::mutex mu_;
  std::map<std::uint64_t, std::promise<CommandOutcome>> tracked_;  // Guarded by mu_.
};

}  // namespace vellumor::runtime
