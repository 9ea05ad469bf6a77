#include "interfaces/api/ai_invocations/session_locks.h"

#include <utility>

namespace vellumor::interfaces::ai_invocations {

SessionLocks::Guard::Guard(SessionLocks& owner, std::string session_id)
    : owner_(owner), session_id_(std::move(session_id)) {
  {
    std::lock_guard table(owner_.mu_);
    Entry& entry = owner_.entries_[session_id_];
    ++entry.users;
    mutex_ = entry.mutex;
  }
  // Taken outside the table's lock: a slow holder must not block other sessions.
  mutex_->lock();
}

SessionLocks::Guard::~Guard() {
  mutex_->unlock();
  std::lock_guard table(owner_.mu_);
  const auto found = owner_.entries_.find(session_id_);
  if (found != owner_.entries_.end() && --found->second.users == 0) owner_.entries_.erase(found);
}

std::size_t SessionLocks::size() const {
  std::lock_guard table(mu_);
  return entries_.size();
}

SessionLocks& session_locks() {
  static SessionLocks locks;
  return locks;
}

}  // namespace vellumor::interfaces::ai_invocations
