#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <functional>
#include <optional>
#include <string>

#include "infrastructure/persistence/queue/persistence_command.h"
#include "infrastructure/runtime/runtime_json.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"

namespace vellumor::persistence {
class CommandChannel;
}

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
// Once the writer has applied a chapter command of the worker ("upsert_chapter",
// "update_chapter_status", "update_chapter_word_count"), `on_chapter_stored`
// runs with the novel's id and the command's chapter number (nullopt when it
// names none), so that chapter's summary can be reloaded.
//
// Thread safety: any thread. Frames of the worker are handled in arrival
// order on the channel's reader thread.
class WorkerHost {
 public:
  // The chapter a stored command changed.
  struct StoredChapter {
    std::string novel_id;
    std::optional<long long> number;
  };
  using ChapterStoredHook =
      std::function<void(const std::string& novel_id, std::optional<long long> chapter_number)>;

  // `commands` is the writer's queue; null drops the worker's commands with a
  // warning.
  WorkerHost(std::unique_ptr<FrameTransport> transport, std::shared_ptr<SharedDict> dict,
             std::shared_ptr<persistence::CommandChannel> commands,
             ChapterStoredHook on_chapter_stored = nullptr);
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
    std::optional<std::uint64_t> tracking_id;  // set when the worker waits for the answer
    std::optional<StoredChapter> chapter;
    std::future<persistence::CommandResult> outcome;
  };

  void on_persist(const Json& frame);
  void completion_loop();

  // Immutable after construction.
  const std::shared_ptr<SharedDict> dict_;
  const std::shared_ptr<persistence::CommandChannel> commands_;
  const ChapterStoredHook on_chapter_stored_;
  const std::unique_ptr<ChannelEndpoint> endpoint_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Completion> completions_;  // Guarded by mu_.
  bool closing_ = false;                // Guarded by mu_.
  std::thread completion_thread_;
};

}  // namespace vellumor::runtime
