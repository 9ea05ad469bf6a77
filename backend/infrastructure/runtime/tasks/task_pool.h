#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vellumor::runtime {

// Work the backend schedules "after the answer" (the background attempt of
// an AI session): an unbounded queue served by a few threads, started on the
// first submit. Each task is wrapped by the caller with whatever context it
// must carry (the trace); the pool catches and logs what a task throws.
//
// Tasks are queued in lanes (one per book): the threads take the lanes in
// turn, and one lane never holds every thread, so a crowd of tasks for one
// book cannot keep another book's task waiting behind them all.
//
// Shutdown first asks running tasks to stop (`stopping()` turns true, so a
// streaming task can end its stream and record why), waits for them up to a
// limit, drops the queued ones and joins the threads.
//
// Thread safety: every operation may be called from any thread.
class TaskPool {
 public:
  // `on_idle` runs on a thread that finds no task it may take, before it
  // waits: to hand back what the thread holds only while it works (its
  // database reader). It must not throw.
  //
  // `may_widen`, when given, says whether more than one task may run now:
  // while it answers false the pool runs its tasks one at a time (a task
  // already running goes on), and threads kept from a task ask again every
  // kWidenRecheck. It is called with the pool's lock held and must be quick.
  explicit TaskPool(std::size_t thread_count = 4, std::function<void()> on_idle = {},
                    std::function<bool()> may_widen = {});
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();  // shutdown() with the default limit

  // Queues `task` in the lane `lane` (a book's id; empty: the lane of work
  // that belongs to no book). Returns false (and drops it) once shutdown has
  // begun.
  bool submit(std::function<void()> task, const std::string& lane = {});
  // The same in a lane whose tasks run one at a time, in order: a task that
  // would only wait for the one before it (a book's after-chapter run
  // behind its previous one, which waits on a model) waits in the queue and
  // holds no thread meanwhile. A lane is serial or not for its whole life.
  bool submit_serial(std::function<void()> task, const std::string& lane);

  // True once shutdown has begun: long tasks should end soon.
  bool stopping() const { return stopping_.load(); }

  // Stops the pool as described above. Returns the number of queued tasks
  // that never ran. Later calls do nothing.
  std::size_t shutdown(std::chrono::milliseconds drain_limit = std::chrono::milliseconds(3000));

  // Tasks queued or running now.
  std::size_t pending() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> queue;
    std::size_t running = 0;
    bool serial = false;
  };

  bool enqueue(std::function<void()> task, const std::string& lane, bool serial);
  // The threads the lane may hold at once. REQUIRES: mu_ held.
  std::size_t limit_of(const Lane& lane) const { return lane.serial ? 1 : lane_limit_; }

  void run_worker();
  // The next task a thread may take, or an empty function; moves its lane to
  // the back of the turn. REQUIRES: mu_ held.
  std::function<void()> take_next(std::string& lane);
  bool has_runnable() const;  // REQUIRES: mu_ held.
  // A task queued that this thread may start now. REQUIRES: mu_ held.
  bool may_take() const;

  static constexpr std::chrono::milliseconds kWidenRecheck{500};

  // Immutable after construction.
  const std::size_t thread_count_;
  const std::size_t lane_limit_;  // threads one lane may hold at once
  const std::function<void()> on_idle_;
  const std::function<bool()> may_widen_;

  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable wake_;                 // a task arrived, or shutdown
  std::condition_variable idle_;                 // a task finished
  std::unordered_map<std::string, Lane> lanes_;  // Guarded by mu_.
  std::deque<std::string> turn_;      // lanes with queued tasks, next first. Guarded by mu_.
  std::size_t queued_ = 0;            // Guarded by mu_.
  std::vector<std::thread> threads_;  // Guarded by mu_.
  std::size_t running_ = 0;           // Guarded by mu_.
  bool joined_ = false;               // Guarded by mu_.
};

}  // namespace vellumor::runtime
