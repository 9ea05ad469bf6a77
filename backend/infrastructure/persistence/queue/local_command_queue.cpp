/*
 * Passes commands in order from submitting threads to a consumer and carries the results back. An
 * entry is appended, moved out by take() or take_if(), and ended by finish(), which wakes those
 * waiting on its outcome or future. `mu_` guards the entries, the in-flight count and the newest
 * outcome; results are delivered outside it.
 */
#include "infrastructure/persistence/queue/local_command_queue.h"

namespace vellumor::persistence {

void LocalCommandQueue::Outcome::set(const CommandResult& result) {
  // The first result stands. It is stored before the event is set, because wait_for() reads it as
  // soon as the event lets it through.
  if (done_.is_set()) return;
  result_ = result;
  done_.set();
}

std::optional<CommandResult> LocalCommandQueue::Outcome::wait_for(std::chrono::milliseconds wait) {
  if (!done_.wait_for(wait)) return std::nullopt;
  return result_;
}

void LocalCommandQueue::append(Entry entry) {
  entry.outcome = std::make_shared<Outcome>();
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the push, so the newest outcome belongs to the entry last
    // appended.
    newest_ = entry.outcome;
    entries_.push_back(std::move(entry));
  }
  ready_.notify_one();
}

bool LocalCommandQueue::submit(PersistenceCommand command) {
  append(Entry{std::move(command), nullptr, nullptr});
  return true;
}

std::optional<std::future<CommandResult>> LocalCommandQueue::submit_tracked(
    PersistenceCommand command) {
  auto completion = std::make_shared<std::promise<CommandResult>>();
  // Fetched before append(), which takes the promise away and may let the consumer fulfil it at
  // once.
  std::future<CommandResult> future = completion->get_future();
  append(Entry{std::move(command), std::move(completion), nullptr});
  return future;
}

std::optional<std::size_t> LocalCommandQueue::outstanding() const {
  std::lock_guard lock(mu_);
  return entries_.size() + in_flight_;
}

std::shared_ptr<LocalCommandQueue::Outcome> LocalCommandQueue::newest_outcome() const {
  std::lock_guard lock(mu_);
  return newest_;
}

std::optional<LocalCommandQueue::Entry> LocalCommandQueue::take(std::chrono::milliseconds wait,
                                                                const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  const auto stopped = [&] { return stop && stop(); };
  // `stop` runs with `mu_` held and must not call back into this queue. Entries still waiting are
  // handed out even after a stop; nullopt comes only when there are none.
  if (!ready_.wait_for(lock, wait, [&] { return !entries_.empty() || stopped(); }))
    return std::nullopt;
  if (entries_.empty()) return std::nullopt;
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  // Counted under the lock that removes the entry, so outstanding() does not dip: 3 queued become
  // 2 plus 1 in flight, and 2 once finished.
  ++in_flight_;
  return entry;
}

void LocalCommandQueue::wake_takers() {
  // Taking the lock orders this after a taker's last look at `stop`: it is
  // either waiting, and woken, or has not looked yet.
  { std::lock_guard lock(mu_); }
  ready_.notify_all();
}

// Looks at the front entry only and does not wait; a refused one stays there, so later commands
// cannot overtake it.
std::optional<LocalCommandQueue::Entry> LocalCommandQueue::take_if(
    const std::function<bool(const PersistenceCommand&)>& accept) {
  std::lock_guard lock(mu_);
  if (entries_.empty() || !accept(entries_.front().command)) return std::nullopt;
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  ++in_flight_;
  return entry;
}

void LocalCommandQueue::finish(Entry& entry, CommandResult result) {
  {
    std::lock_guard lock(mu_);
    // Lowered before the result is delivered, so a thread woken by it no longer finds this command
    // in outstanding().
    if (in_flight_ > 0) --in_flight_;
  }
  settle(entry, std::move(result));
}

void LocalCommandQueue::settle(Entry& entry, CommandResult result) {
  if (entry.outcome) {
    // The outcome gets a copy first, since the promise then takes `result` over. Both pointers are
    // dropped after use: settling again does nothing, where a second set_value() would throw.
    entry.outcome->set(CommandResult{result.ok, result.error, result.sqlite_code});
    entry.outcome.reset();
  }
  if (entry.completion) {
    entry.completion->set_value(std::move(result));
    entry.completion.reset();
  }
}

void LocalCommandQueue::push_front(std::vector<PersistenceCommand> commands) {
  {
    std::lock_guard lock(mu_);
    // Walked backwards to keep the order: A, B put before C pushes B, then A, giving A, B, C.
    // These entries carry no future or outcome, and `newest_` stays as it was.
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
      entries_.push_front(Entry{std::move(*it), nullptr, nullptr});
    }
  }
  ready_.notify_one();
}

// The entries leave without being counted in flight, so outstanding() drops by their number at
// once. Their futures stay open until each is settled.
std::vector<LocalCommandQueue::Entry> LocalCommandQueue::take_all() {
  std::lock_guard lock(mu_);
  std::vector<Entry> all(std::make_move_iterator(entries_.begin()),
                         std::make_move_iterator(entries_.end()));
  entries_.clear();
  return all;
}

std::size_t LocalCommandQueue::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vellumor::persistence
