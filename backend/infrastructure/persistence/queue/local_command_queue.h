#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/threads/once_event.h"
#include "infrastructure/persistence/queue/command_channel.h"

namespace vellumor::persistence {

// The unbounded first-in-first-out queue of the HTTP process, consumed by the
// persistence consumer. Any thread may submit; one consumer takes.
class LocalCommandQueue final : public CommandChannel {
 public:
  // The end of one command, which any number of threads may wait for.
  class Outcome {
   public:
    // Called once, by the consumer.
    void set(const CommandResult& result);
    // The command's result once it is finished; nullopt when `wait` passes first.
    std::optional<CommandResult> wait_for(std::chrono::milliseconds wait);

   private:
    CommandResult result_;  // Written once, before done_ is set; read only after.
    threads::OnceEvent done_;
  };

  struct Entry {
    PersistenceCommand command;
    std::shared_ptr<std::promise<CommandResult>> completion;  // null when no submitter waits
    std::shared_ptr<Outcome> outcome;                         // null for replayed commands
  };

  LocalCommandQueue() = default;
  LocalCommandQueue(const LocalCommandQueue&) = delete;
  LocalCommandQueue& operator=(const LocalCommandQueue&) = delete;

  bool submit(PersistenceCommand command) override;
  std::optional<std::future<CommandResult>> submit_tracked(PersistenceCommand command) override;
  std::optional<std::size_t> outstanding() const override;

  // The oldest entry, waiting at most `wait` and no longer than `stop` says
  // false (asked again after each wake_takers()); the entry counts as in
  // flight until finish() is called for it.
  std::optional<Entry> take(std::chrono::milliseconds wait, const std::function<bool()>& stop = {});
  // Has every take() waiting now ask its `stop` again: a consumer told to
  // stop need not sit out its poll interval.
  void wake_takers();
  // The oldest entry when there is one and `accept` takes it, at once; it
  // counts as in flight like one from take().
  std::optional<Entry> take_if(const std::function<bool(const PersistenceCommand&)>& accept);
  // Ends an entry that take() answered and tells its waiters.
  void finish(Entry& entry, CommandResult result);
  // Tells the waiters of an entry that take_all() answered how it ended. The
  // returned rows go to the submitter alone.
  static void settle(Entry& entry, CommandResult result);

  // The outcome of the command submitted last (queued, being executed or
  // finished); null before the first submission. Commands finish in order,
  // so once it is set every command submitted before it has ended too.
  std::shared_ptr<Outcome> newest_outcome() const;

  // Puts commands before everything queued (replay of a spill file).
  void push_front(std::vector<PersistenceCommand> commands);
  // Removes and answers every queued entry (not the ones in flight).
  std::vector<Entry> take_all();

  std::size_t size() const;

 private:
  void append(Entry entry);

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Entry> entries_;        // Guarded by mu_.
  std::size_t in_flight_ = 0;        // Guarded by mu_.
  std::shared_ptr<Outcome> newest_;  // Guarded by mu_.
};

}  // namespace vellumor::persistence
