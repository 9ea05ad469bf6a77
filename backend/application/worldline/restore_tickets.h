#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vellumor::application::worldline {

// Who decides whether a queued chapter-set restore runs: the route that gave
// up waiting for it, or the writer that reached it. Each restore gets a
// ticket; whichever side comes first settles it, so a restore the route has
// withdrawn (and reported as not done) never runs later, and one the writer
// has begun is followed to its end. A ticket this process did not issue (a
// command replayed after a restart) counts as withdrawn.
class RestoreTickets {
 public:
  static RestoreTickets& instance();

  std::string issue();
  // The writer's side: true when the restore may run now.
  bool claim(const std::string& ticket);
  // The route's side: true when the restore had not begun and now never will.
  bool withdraw(const std::string& ticket);
  // The writer's outcome: nullopt when it committed, else its error.
  void finish(const std::string& ticket, std::optional<std::string> error);
  // After a claim: the outcome once the writer is done, or nullopt in the
  // outer optional when `timeout` passes first.
  std::optional<std::optional<std::string>> wait_finished(const std::string& ticket,
                                                          std::chrono::milliseconds timeout);
  void forget(const std::string& ticket);

 private:
  enum class State { kPending, kRunning, kWithdrawn, kFinished };
  struct Entry {
    State state = State::kPending;
    std::optional<std::string> error;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
};

}  // namespace vellumor::application::worldline
