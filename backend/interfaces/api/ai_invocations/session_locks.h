#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

// One lock per AI session, so the routes that change a session and the end
// of its background attempt act one after another: each reloads the session
// under the lock, and none writes back a copy another one has outdated.
namespace vellumor::interfaces::ai_invocations {

// Thread safety: any thread. Entries live while someone holds or waits for
// them, so the table stays as small as the sessions in use.
class SessionLocks {
 public:
  class Guard {
   public:
    Guard(SessionLocks& owner, std::string session_id);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    SessionLocks& owner_;
    std::string session_id_;
    std::shared_ptr<std::mutex> mutex_;
  };

  // Blocks until the session's lock is free, then holds it for the guard's life.
  Guard lock(const std::string& session_id) { return Guard(*this, session_id); }

  // Sessions with a holder or a waiter now.
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    int users = 0;
  };

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // Guarded by mu_.
};

// The process's table.
SessionLocks& session_locks();

}  // namespace vellumor::interfaces::ai_invocations
