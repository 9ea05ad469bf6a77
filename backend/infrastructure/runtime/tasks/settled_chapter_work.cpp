#include "infrastructure/runtime/tasks/settled_chapter_work.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/threads/background_thread.h"

namespace vellumor::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Chapters due within this of the one the watch woke for are handed on in
// the same round: a load of saves then wakes the watch a few dozen times a
// second, not once per chapter.
constexpr std::chrono::milliseconds kDueTogether{20};

struct Waiting {
  int chapter_number = 0;
  bool due = false;  // rested: waits for the book's turn
  Clock::time_point first_offer{};
  Clock::time_point due_at{};
  std::string note{};
};

struct Book {
  std::vector<Waiting> chapters;
  bool turn_queued = false;  // a job of the book is queued or running
};

template <typename Chapters>
auto earliest_due(Chapters& chapters) {
  auto earliest = chapters.end();
  for (auto it = chapters.begin(); it != chapters.end(); ++it) {
    if (it->due && (earliest == chapters.end() || it->due_at < earliest->due_at)) earliest = it;
  }
  return earliest;
}

}  // namespace

struct SettledChapterWork::State : std::enable_shared_from_this<State> {
  State(std::chrono::milliseconds quiet, std::chrono::milliseconds longest, std::size_t per_turn,
        Submit submit_fn, Run run_fn)
      : quiet_period(quiet),
        longest_wait(std::max(quiet, longest)),
        chapters_per_turn(std::max<std::size_t>(per_turn, 1)),
        submit(std::move(submit_fn)),
        run(std::move(run_fn)) {}

  void offer(const std::string& novel_id, int chapter_number, std::string note) {
    std::lock_guard lock(mu);
    if (stopping) return;
    const auto now = Clock::now();
    auto& chapters = books[novel_id].chapters;
    const auto found = std::find_if(chapters.begin(), chapters.end(), [&](const Waiting& w) {
      return w.chapter_number == chapter_number;
    });
    if (found != chapters.end()) {
      found->note = std::move(note);
      if (!found->due)
        found->due_at = std::min(now + quiet_period, found->first_offer + longest_wait);
      return;
    }
    chapters.push_back(Waiting{chapter_number, false, now, now + quiet_period, std::move(note)});
    ++waiting;
    if (!watcher.joinable()) {
      watcher = threads::start_background_thread([this] { watch(); });
    } else {
      wake.notify_one();
    }
  }

  // Hands each rested chapter on to its book's turn.
  void watch() {
    std::unique_lock lock(mu);
    for (;;) {
      if (stopping) return;
      auto next = Clock::time_point::max();
      for (const auto& [novel_id, book] : books) {
        for (const auto& chapter : book.chapters) {
          if (!chapter.due) next = std::min(next, chapter.due_at);
        }
      }
      if (next == Clock::time_point::max()) {
        wake.wait(lock);
        continue;
      }
      const auto now = Clock::now();
      if (now < next) {
        wake.wait_until(lock, next);
        continue;
      }
      std::vector<std::string> turns;
      for (auto& [novel_id, book] : books) {
        bool rested = false;
        for (auto& chapter : book.chapters) {
          if (chapter.due || chapter.due_at > now + kDueTogether) continue;
          chapter.due = true;
          rested = true;
        }
        if (rested && !book.turn_queued) {
          book.turn_queued = true;
          turns.push_back(novel_id);
        }
      }
      lock.unlock();
      for (const auto& novel_id : turns) queue_turn(novel_id);
      lock.lock();
    }
  }

  void queue_turn(const std::string& novel_id) {
    std::weak_ptr<State> weak = weak_from_this();
    if (submit(novel_id, [weak, novel_id] {
          if (const auto state = weak.lock()) state->take_turn(novel_id);
        })) {
      return;
    }
    // Refused (shutting down): what was due is dropped, as the queue drops its own.
    std::lock_guard lock(mu);
    const auto found = books.find(novel_id);
    if (found == books.end()) return;
    auto& chapters = found->second.chapters;
    const auto kept =
        std::remove_if(chapters.begin(), chapters.end(), [](const Waiting& w) { return w.due; });
    waiting -= static_cast<std::size_t>(chapters.end() - kept);
    chapters.erase(kept, chapters.end());
    found->second.turn_queued = false;
    if (chapters.empty()) books.erase(found);
  }

  // Up to `chapters_per_turn` of the book's rested chapters, earliest
  // first; then the book's next turn, while more are due.
  void take_turn(const std::string& novel_id) {
    // The book's turn goes on whether the runs return or one throws (the
    // queue logs what it throws).
    struct NextTurn {
      State& state;
      const std::string& novel_id;
      ~NextTurn() { state.end_turn(novel_id); }
    } next_turn{*this, novel_id};
    for (std::size_t run_count = 0; run_count < chapters_per_turn; ++run_count) {
      Waiting taken;
      {
        std::lock_guard lock(mu);
        const auto found = books.find(novel_id);
        if (found == books.end()) return;
        auto& chapters = found->second.chapters;
        const auto earliest = earliest_due(chapters);
        if (earliest == chapters.end()) return;
        taken = std::move(*earliest);
        chapters.erase(earliest);
        --waiting;
      }
      run(novel_id, taken.chapter_number, taken.note);
    }
  }

  // Ends a book's turn: the next one is queued while chapters are due.
  void end_turn(const std::string& novel_id) {
    {
      std::lock_guard lock(mu);
      const auto found = books.find(novel_id);
      if (found == books.end()) return;
      auto& chapters = found->second.chapters;
      if (earliest_due(chapters) == chapters.end()) {
        found->second.turn_queued = false;
        if (chapters.empty()) books.erase(found);
        return;
      }
    }
    queue_turn(novel_id);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      books.clear();
      waiting = 0;
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
  }

  const std::chrono::milliseconds quiet_period;
  const std::chrono::milliseconds longest_wait;
  const std::size_t chapters_per_turn;
  const Submit submit;
  const Run run;

  mutable std::mutex mu;
  std::condition_variable wake;
  std::unordered_map<std::string, Book> books;  // guarded by mu
  std::size_t waiting = 0;                      // guarded by mu
  bool stopping = false;                        // guarded by mu
  std::thread watcher;                          // started under mu, joined by stop()
};

SettledChapterWork::SettledChapterWork(std::chrono::milliseconds quiet_period,
                                       std::chrono::milliseconds longest_wait,
                                       std::size_t chapters_per_turn, Submit submit, Run run)
    : state_(std::make_shared<State>(quiet_period, longest_wait, chapters_per_turn,
                                     std::move(submit), std::move(run))) {}

SettledChapterWork::~SettledChapterWork() { state_->stop(); }

void SettledChapterWork::offer(const std::string& novel_id, int chapter_number, std::string note) {
  state_->offer(novel_id, chapter_number, std::move(note));
}

std::size_t SettledChapterWork::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

}  // namespace vellumor::runtime
