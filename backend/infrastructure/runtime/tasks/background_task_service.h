#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::runtime {

enum class TaskType { kVoiceAnalysis, kExtractBundle };
// "voice_analysis", "extract_bundle".
std::string_view to_text(TaskType type);

struct BackgroundTask {
  std::string task_id;  // fresh UUID text
  TaskType task_type = TaskType::kVoiceAnalysis;
  std::string novel_id;
  std::string chapter_id;
  Json payload;  // `content` text, `chapter_number` integer
};

// What the tasks call. Each may be empty; a task whose collaborator is
// missing does nothing. Both may be called by several worker threads at once.
struct BackgroundTaskCollaborators {
  using ChapterCall = std::function<void(const std::string& novel_id, long long chapter_number,
                                         const std::string& content)>;
  // The voice-drift service's score_chapter.
  ChapterCall score_chapter;
  // The narrative synchronisation after a chapter is saved, bound to the
  // service's stores; empty unless both the language-model service and the
  // knowledge service exist.
  ChapterCall sync_chapter_narrative;
};

struct BackgroundTaskOptions {
  std::size_t capacity = 200;      // queued tasks at most
  int worker_count = 3;            // threads "bg-task-worker-{i}"
  double retry_delay_scale = 1.0;  // multiplies the real retry waits (tests shorten them)
};

// Runs the slow analyses of a written chapter off the writing flow: a bounded
// queue (new tasks are dropped when it is full) served by worker threads that
// retry a failing task twice, waiting 1 s and then 2 s.
//
// Thread safety: submit_task() from any thread. stop() (also run by the
// destructor) ends the threads: running tasks finish, a retry wait is cut
// short, queued tasks are dropped.
class BackgroundTaskService {
 public:
  using Options = BackgroundTaskOptions;

  explicit BackgroundTaskService(BackgroundTaskCollaborators collaborators, Options options);
  explicit BackgroundTaskService(BackgroundTaskCollaborators collaborators)
      : BackgroundTaskService(std::move(collaborators), Options{}) {}
  BackgroundTaskService(const BackgroundTaskService&) = delete;
  BackgroundTaskService& operator=(const BackgroundTaskService&) = delete;
  ~BackgroundTaskService();

  // Queues the task without waiting; drops it with a warning when full.
  void submit_task(TaskType type, std::string_view novel_id, std::string_view chapter_id,
                   Json payload);

  // Ends the threads and joins them. Idempotent.
  void stop();

  std::size_t pending();

 private:
  void worker_loop(int index);
  void run_with_retries(const BackgroundTask& task);
  void dispatch(const BackgroundTask& task);
  // Waits `seconds` (scaled); false when stop() cut the wait short.
  bool wait_before_retry(double seconds);

  // Immutable after construction.
  const BackgroundTaskCollaborators collaborators_;
  const Options options_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<BackgroundTask> queue_;  // Guarded by mu_.
  bool stopping_ = false;             // Guarded by mu_.
  std::vector<std::thread> threads_;
};

}  // namespace vellumor::runtime
