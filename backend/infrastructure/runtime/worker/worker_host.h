#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "infrastructure/runtime/worker/command_relay_types.h"

namespace vellumor::runtime {

class ChannelEndpoint;
class FrameTransport;
class SharedDict;

// The backend's end of the worker channel. It serves the worker's shared-state
// requests from the dictionary, queues the worker's stream messages on the
// streaming bus, hands its persistence commands to the writer's queue (and
// tells the worker when a tracked one is done), and logs its forwarded log
// records. Towards the worker it sends control signals and the shutdown.
//
// Thread safety: any thread. Frames of the worker are handled in arrival
// order on the channel's reader thread.
class WorkerHost {
 public:
  // `dict` and `commands` must stay usable while the host lives.
  WorkerHost(std::unique_ptr<FrameTransport> transport, std::shared_ptr<SharedDict> dict, CommandSink commands);
  WorkerHost(const WorkerHost&) = delete;
  WorkerHost& operator=(const WorkerHost&) = delete;
  ~WorkerHost();

  void start();

  // A stop or start signal for the worker's per-novel flags. False when the
  // worker cannot be reached.
  bool send_control(const ControlSignal& signal);
  // Sets the worker's stop event.
  bool send_shutdown();

  // Waits until the worker's side of the channel has ended and every frame it
  // sent before has been handled (its last commands are queued by then).
  bool wait_closed(std::chrono::milliseconds timeout);
  void close();
  bool is_open() const;

 private:
  struct Completion {
    std::uint64_t tracking_id;
    std::future<CommandOutcome> outcome;
  };

  void on_persist(const Json& frame);
  void completion_loop();

  // Immutable after construction.
  const std::shared_ptr<SharedDict> dict_;
  const CommandSink commands_;
  const std::unique_ptr<ChannelEndpoint> endpoint_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Completion> completions_;  // Guarded by mu_.
  bool closing_ = false;                // Guarded by mu_.
  std::thread completion_thread_;
};

}  // namespace vellumor::runtime
