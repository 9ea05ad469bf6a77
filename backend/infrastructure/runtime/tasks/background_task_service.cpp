/*
 * Runs queued chapter tasks on a fixed set of threads. submit_task() appends to queue_,
 * worker_loop() takes from its front, run_with_retries() repeats a failing task, and dispatch()
 * unpacks the JSON payload and calls the matching collaborator. queue_ and stopping_ are shared
 * under mu_, and the single condition variable changed_ serves both idle workers and workers
 * sleeping between attempts. Collaborators run without mu_ held, so a slow one does not block
 * submitters.
 */
#include "infrastructure/runtime/tasks/background_task_service.h"

#include <pthread.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/time/backoff.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {

namespace {

constexpr int kMaxAttempts = 3;

auto background_task_service_log() {
  static auto log = logging::get_logger("infrastructure.runtime.background_task_service");
  return log;
}

// Yields 0 for a missing key or for a value that is neither number nor string. A fractional number
// is truncated, so 3.9 gives 3, and text is read up to its first non-digit, so "12a" gives 12.
long long payload_integer(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return 0;
  if (it->is_number()) return it->get<long long>();
  if (it->is_string())
    return std::stoll(
        it->get<std::string>());  // unreadable text fails the task, as a bad payload should
  return 0;
}

std::string payload_text(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Every value other than kVoiceAnalysis is reported as extract_bundle, so a new task type needs
// its own branch here as well as a case in dispatch().
std::string_view to_text(TaskType type) {
  return type == TaskType::kVoiceAnalysis ? "voice_analysis" : "extract_bundle";
}

BackgroundTaskService::BackgroundTaskService(BackgroundTaskCollaborators collaborators,
                                             Options options)
    : collaborators_(std::move(collaborators)), options_(options) {
  // Threads start in the body, after all members are initialised, because a worker may lock mu_
  // and read queue_ at once.
  for (int index = 0; index < options_.worker_count; ++index) {
    threads_.emplace_back([this, index] { worker_loop(index); });
  }
  VLOG_INFO(background_task_service_log(), "BackgroundTaskService started with {} worker threads",
            options_.worker_count);
}

BackgroundTaskService::~BackgroundTaskService() { stop(); }

void BackgroundTaskService::stop() {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped = queue_.size();
    queue_.clear();
    changed_.notify_all();
  }
  // Joined without mu_, since each worker must take that mutex to see stopping_ and leave its
  // loop; joining under the lock would deadlock.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  if (dropped > 0)
    VLOG_WARN(background_task_service_log(), "[BG] 服务停止，丢弃 {} 个排队任务", dropped);
}

void BackgroundTaskService::submit_task(TaskType type, std::string_view novel_id,
                                        std::string_view chapter_id, Json payload) {
  BackgroundTask task{ids::uuid4(), type, std::string(novel_id), std::string(chapter_id),
                      std::move(payload)};
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the push, so concurrent submitters cannot exceed the
    // capacity. With 200, a task arriving while 200 wait is dropped; tasks already taken by a
    // worker do not count.
    if (stopping_ || queue_.size() >= options_.capacity) {
      VLOG_WARN(background_task_service_log(), "[BG] 后台任务队列已满，丢弃任务：{}",
                to_text(type));
      return;
    }
    queue_.push_back(std::move(task));
    changed_.notify_one();
  }
  VLOG_DEBUG(background_task_service_log(), "[BG] 任务已入队：{}", to_text(type));
}

// Leaves out tasks that are running or waiting for a retry, as these have already left the queue.
std::size_t BackgroundTaskService::pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void BackgroundTaskService::worker_loop(int index) {
  // The OS keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), fmt::format("bg-task-worker{}", index).c_str());
  while (true) {
    std::optional<BackgroundTask> task;
    {
      std::unique_lock lock(mu_);
      // A notify_one() may wake a worker sleeping in wait_before_retry() instead of an idle one;
      // the two-second limit makes idle workers look at the queue again anyway.
      changed_.wait_for(lock, std::chrono::seconds(2),
                        [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      if (queue_.empty()) continue;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Each task is independent work: it must not inherit the trace an
      // earlier task left on this pooled thread.
      llm::TraceScope trace_scope(nullptr);
      run_with_retries(*task);
    } catch (const std::exception& error) {
      VLOG_ERROR(background_task_service_log(), "[BG] Worker loop error: {}", error.what());
    } catch (...) {
      VLOG_ERROR(background_task_service_log(), "[BG] Worker loop error: unknown error");
    }
  }
}

// Only exceptions derived from std::exception are retried; anything else goes straight to the
// catch-all in worker_loop(). Attempts 0 and 1 are followed by a wait, while attempt 2 fails the
// test 2 + 1 < 3, so its error is logged as final and the loop ends.
void BackgroundTaskService::run_with_retries(const BackgroundTask& task) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    try {
      dispatch(task);
      return;
    } catch (const std::exception& error) {
      if (attempt + 1 < kMaxAttempts) {
        const double wait = backoff::wait_seconds(
            backoff::Backoff{.first_seconds = 1.0, .longest_seconds = 60.0}, attempt);
        VLOG_WARN(background_task_service_log(), "[BG] 任务失败，{}s 后重试：{}", wait,
                  error.what());
        // A stop during the wait abandons the task without the final-failure message.
        if (!wait_before_retry(wait)) return;
        continue;
      }
      VLOG_ERROR(background_task_service_log(), "[BG] 任务最终失败 {}：{}", to_text(task.task_type),
                 error.what());
    }
  }
}

bool BackgroundTaskService::wait_before_retry(double seconds) {
  const auto delay = std::chrono::duration<double>(seconds * options_.retry_delay_scale);
  std::unique_lock lock(mu_);
  // wait_for() returns the predicate's value, so true from it means stopping and is negated.
  // Wake-ups caused by new tasks leave the predicate false and the wait goes on.
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void BackgroundTaskService::dispatch(const BackgroundTask& task) {
  // The two branches differ in value category, so the result is a temporary copy whose life the
  // reference extends. A payload that is not an object reads as empty, which ends the task quietly
  // at the content check.
  const Json& payload = task.payload.is_object() ? task.payload : Json::object();
  switch (task.task_type) {
    case TaskType::kVoiceAnalysis: {
      if (!collaborators_.score_chapter) return;
      const std::string content = payload_text(payload, "content");
      // Read before the content check, so an unreadable chapter number fails the task even when
      // the content is empty.
      const long long chapter_number = payload_integer(payload, "chapter_number");
      if (content.empty()) return;
      collaborators_.score_chapter(task.novel_id, chapter_number, content);
      VLOG_INFO(background_task_service_log(), "[BG] 文风分析完成：第 {} 章", chapter_number);
      return;
    }
    case TaskType::kExtractBundle: {
      if (!collaborators_.sync_chapter_narrative) return;
      // Here the emptiness check and the collaborator see the stripped text, while voice analysis
      // uses the content as it came.
      const std::string content = text::strip(payload_text(payload, "content"));
      const long long chapter_number = payload_integer(payload, "chapter_number");
      if (content.empty()) return;
      collaborators_.sync_chapter_narrative(task.novel_id, chapter_number, content);
      VLOG_INFO(background_task_service_log(), "[BG] extract_bundle 完成：第 {} 章",
                chapter_number);
      return;
    }
  }
}

}  // namespace vellumor::runtime
