#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vellumor::runtime {

// Work after a chapter is saved, started once the chapter has rested: the
// first offer of a chapter starts a quiet period, offers during it start it
// again (never past `longest_wait` after the first one, so a chapter saved
// without pause still gets a run now and then), and once it has passed the
// chapter waits for its book's turn in a queue (a task pool lane). A chapter
// offered again while it waits for that turn keeps its place; once its run
// has begun, the next offer waits for a run of its own. Each run gets the
// note of the newest offer (the save's micro beats).
//
// A crowd of authors saving faster than the work runs leaves thousands of
// chapters waiting for minutes. They wait here as a few bytes each in one
// array per book, and a book has one job in the queue at a time: kept as
// allocations of their own, spread among the ones a request frees at once,
// the waiting chapters held the heap's pages long after the load.
//
// `submit` queues a job of the book (returns false when the queue refuses
// it, shutting down: the book's rested chapters are then dropped); a job
// runs up to `chapters_per_turn` of the book's rested chapters and queues
// the book's next turn while more are due, so books take the queue's
// threads in turn. A book's chapters run together: after a load, the
// book's stores (its vector collection) are read once for several chapters
// and can leave memory while other books have their turn. Jobs may outlive
// this object (they then do nothing); what still waits at destruction is
// dropped, as a task pool drops its queue when it stops.
//
// Thread-safe.
class SettledChapterWork {
 public:
  using Submit = std::function<bool(const std::string& novel_id, std::function<void()> job)>;
  using Run =
      std::function<void(const std::string& novel_id, int chapter_number, const std::string& note)>;

  SettledChapterWork(std::chrono::milliseconds quiet_period, std::chrono::milliseconds longest_wait,
                     std::size_t chapters_per_turn, Submit submit, Run run);
  SettledChapterWork(const SettledChapterWork&) = delete;
  SettledChapterWork& operator=(const SettledChapterWork&) = delete;
  ~SettledChapterWork();

  void offer(const std::string& novel_id, int chapter_number, std::string note = {});

  // Chapters offered whose run has not begun.
  std::size_t waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vellumor::runtime
