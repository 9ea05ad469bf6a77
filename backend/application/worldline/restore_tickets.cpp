/*
 * Tracks restores by ticket so that a waiting side and a running side agree on whether one goes
 * ahead. A ticket starts pending, and claim or withdraw moves it on under one mutex, so only one
 * can succeed in settling it. After a claim, finish records the outcome and wakes waiters; forget
 * drops the entry.
 */
#include "application/worldline/restore_tickets.h"

#include "common/ids/ids.h"

namespace vellumor::application::worldline {

RestoreTickets& RestoreTickets::instance() {
  static RestoreTickets tickets;
  return tickets;
}

std::string RestoreTickets::issue() {
  const std::string ticket = ids::uuid4();
  std::lock_guard lock(mu_);
  entries_[ticket] = Entry{};
  return ticket;
}

bool RestoreTickets::claim(const std::string& ticket) {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(ticket);
  if (found == entries_.end() || found->second.state != State::kPending) return false;
  found->second.state = State::kRunning;
  return true;
}

bool RestoreTickets::withdraw(const std::string& ticket) {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(ticket);
  if (found == entries_.end()) return true;
  // Withdrawing twice still gives true; false means the restore is running or finished, and its
  // outcome can be had from wait_finished.
  if (found->second.state != State::kPending) return found->second.state == State::kWithdrawn;
  found->second.state = State::kWithdrawn;
  return true;
}

void RestoreTickets::finish(const std::string& ticket, std::optional<std::string> error) {
  {
    std::lock_guard lock(mu_);
    const auto found = entries_.find(ticket);
    if (found == entries_.end()) return;
    found->second.state = State::kFinished;
    found->second.error = std::move(error);
  }
  changed_.notify_all();
}

std::optional<std::optional<std::string>> RestoreTickets::wait_finished(
    const std::string& ticket, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // One condition variable serves all tickets, so each wake-up looks this ticket up again.
  const bool done = changed_.wait_for(lock, timeout, [&] {
    const auto found = entries_.find(ticket);
    return found == entries_.end() || found->second.state == State::kFinished;
  });
  if (!done) return std::nullopt;
  const auto found = entries_.find(ticket);
  if (found == entries_.end()) return std::optional<std::string>(std::string("回滚记录已丢失"));
  // An empty inner optional here means committed, unlike the outer nullopt returned on timeout.
  return found->second.error;
}

void RestoreTickets::forget(const std::string& ticket) {
  std::lock_guard lock(mu_);
  entries_.erase(ticket);
}

}  // namespace vellumor::application::worldline
