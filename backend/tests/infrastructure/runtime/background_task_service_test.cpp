/*
 * Runs chapter tasks on a service's own threads and checks what reaches the collaborator callbacks
 * and the log. Each test fills in the callbacks it needs, submits payloads, polls with eventually
 * for a log line, a counter or an empty queue, and stops the service. The callbacks run off the
 * test thread, so the state they share with it is atomic or guarded by a mutex. That state is
 * captured by reference and declared before the service, so it is destroyed after it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/runtime/tasks/background_task_service.h"
#include "support/logging/log_capture.h"

namespace vellumor::runtime {
namespace {

// The default chapter number 3 is the one expected in the voice-analysis log line and call.
Json payload(std::string content, long long chapter_number = 3) {
  Json map = Json::object();
  map["content"] = std::move(content);
  map["chapter_number"] = chapter_number;
  return map;
}

BackgroundTaskOptions fast_options() {
  BackgroundTaskOptions options;
  // Keeps the retry test short; the log lines it expects still name the waits as 1s and 2s.
  options.retry_delay_scale = 0.001;
  return options;
}

TEST(BackgroundTaskServiceTest, RunsEachTaskTypeThroughItsCollaborator) {
  LogCapture log;
  std::mutex mu;
  std::vector<std::string> calls;
  BackgroundTaskCollaborators collaborators;
  collaborators.score_chapter = [&](const std::string& novel, long long number,
                                    const std::string& content) {
    // Two tasks may run at once on different threads, and both callbacks append to the same
    // vector.
    std::lock_guard lock(mu);
    calls.push_back("voice " + novel + " " + std::to_string(number) + " " + content);
  };
  collaborators.sync_chapter_narrative = [&](const std::string& novel, long long number,
                                             const std::string& content) {
    std::lock_guard lock(mu);
    calls.push_back("sync " + novel + " " + std::to_string(number) + " " + content);
  };
  BackgroundTaskService service(collaborators, fast_options());
  service.submit_task(TaskType::kVoiceAnalysis, "n1", "c1", payload("正文"));
  // The padded text must reach the collaborator trimmed: the expected call is "sync n1 4 正文",
  // without the spaces.
  service.submit_task(TaskType::kExtractBundle, "n1", "c1", payload("  正文  ", 4));
  service.submit_task(TaskType::kVoiceAnalysis, "n1", "c1", payload(""));
  service.submit_task(TaskType::kExtractBundle, "n1", "c1", payload("   "));
  // Both completion lines are awaited, since the two tasks may finish in either order.
  ASSERT_TRUE(eventually([&] { return log.contains("[BG] extract_bundle 完成：第 4 章"); }));
  ASSERT_TRUE(eventually([&] { return log.contains("[BG] 文风分析完成：第 3 章"); }));
  service.stop();
  // Sorted because the order of the calls is not fixed; "sync" then comes before "voice".
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"sync n1 4 正文", "voice n1 3 正文"}))
      << "blank content calls nothing";
}

// Pooled threads outlive their tasks: a trace one task leaves current must
// not become the next task's.
TEST(BackgroundTaskServiceTest, NoTaskStartsInsideAnEarlierTasksTrace) {
  std::atomic<int> runs{0};
  std::atomic<int> inherited{0};
  BackgroundTaskCollaborators collaborators;
  collaborators.score_chapter = [&](const std::string&, long long, const std::string&) {
    // Looks before setting a trace of its own, which it leaves current on purpose for the next
    // task on this thread to find.
    if (llm::get_current_trace() != nullptr) ++inherited;
    (void)llm::set_current_trace(llm::TraceContext::create());
    // Counted last, so once runs reaches 20 every look at the current trace has been made.
    ++runs;
  };
  BackgroundTaskService service(collaborators, fast_options());
  // With three workers, 20 tasks mean that at least one thread runs seven or more, so threads are
  // surely reused.
  for (int i = 0; i < 20; ++i)
    service.submit_task(TaskType::kVoiceAnalysis, "n1", "c1", payload("正文"));
  ASSERT_TRUE(eventually([&] { return runs == 20; }));
  service.stop();
  EXPECT_EQ(inherited, 0);
}

TEST(BackgroundTaskServiceTest, MissingCollaboratorsEndTasksAtOnce) {
  LogCapture log;
  BackgroundTaskService service({}, fast_options());
  service.submit_task(TaskType::kExtractBundle, "n1", "c1", payload("正文"));
  service.submit_task(TaskType::kVoiceAnalysis, "n1", "c1", payload("正文"));
  // pending leaves out tasks that are already running, so zero does not mean finished; stop comes
  // before the log is read.
  ASSERT_TRUE(eventually([&] { return service.pending() == 0; }));
  service.stop();
  EXPECT_FALSE(log.contains("完成"));
  EXPECT_FALSE(log.contains("失败"));
}

TEST(BackgroundTaskServiceTest, AFailingTaskIsTriedThreeTimesWithGrowingWaits) {
  LogCapture log;
  std::atomic<int> attempts{0};
  BackgroundTaskCollaborators collaborators;
  collaborators.score_chapter = [&](const std::string&, long long, const std::string&) {
    ++attempts;
    throw std::runtime_error("模型超时");
  };
  BackgroundTaskService service(collaborators, fast_options());
  service.submit_task(TaskType::kVoiceAnalysis, "n1", "c1", payload("正文"));
  // The final line is awaited rather than the third attempt, because the counter goes up before
  // the service has logged the failure.
  ASSERT_TRUE(eventually([&] {
    return log.contains("[BG] 任务最终失败 voice_analysis：模型超时");
  })) << log.dump();
  service.stop();
  // Three attempts in all: the first, one after the 1s wait and one after the 2s wait. The third
  // failure ends the task with no further wait.
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_TRUE(log.contains("[BG] 任务失败，1s 后重试：模型超时"));
  EXPECT_TRUE(log.contains("[BG] 任务失败，2s 后重试：模型超时"));
}

TEST(BackgroundTaskServiceTest, AFullQueueDropsTheNewTaskAndStopDropsTheQueuedOnes) {
  LogCapture log;
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> running{0};
  BackgroundTaskCollaborators collaborators;
  collaborators.score_chapter = [&](const std::string&, long long, const std::string&) {
    // Counted before blocking, so the test can tell when a worker is held.
    ++running;
    std::unique_lock lock(mu);
    released_cv.wait(lock, [&] { return released; });
  };
  BackgroundTaskOptions options = fast_options();
  BackgroundTaskService service(collaborators, options);
  for (int i = 0; i < 3; ++i)
    service.submit_task(TaskType::kVoiceAnalysis, "n1", "c1", payload("正文"));
  // The fill below needs an empty queue: with one of these three still queued, the last of the 200
  // would already be dropped.
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));  // every worker busy
  for (int i = 0; i < 200; ++i)
    service.submit_task(TaskType::kVoiceAnalysis, "n1", "c1", payload("正文"));
  EXPECT_FALSE(log.contains("队列已满"));
  // A different task type from the 200 queued ones, so the log line proves that the newcomer was
  // dropped and not an older task.
  service.submit_task(TaskType::kExtractBundle, "n1", "c1", payload("正文"));
  EXPECT_EQ(log.count("[BG] 后台任务队列已满，丢弃任务：extract_bundle"), 1u);
  EXPECT_EQ(service.pending(), 200u);

  // Stopped from a second thread, so that this one stays free to release the three blocked
  // callbacks.
  std::thread stopper([&] { service.stop(); });
  ASSERT_TRUE(eventually([&] { return service.pending() == 0; }));  // stop emptied the queue
  {
    std::lock_guard lock(mu);
    released = true;
  }
  // All three workers wait on this condition, so waking just one would leave two blocked.
  released_cv.notify_all();
  stopper.join();
  EXPECT_EQ(running.load(), 3) << "queued tasks do not run after stop";
}

}  // namespace
}  // namespace vellumor::runtime
