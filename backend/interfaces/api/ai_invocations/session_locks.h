#pragma once

#include <mutex>

#include "common/threads/keyed_locks.h"

// One lock per AI session, so the routes that change a session and the end
// of its background attempt act one after another: each reloads the session
// under the lock, and none writes back a copy another one has outdated.
namespace vellumor::interfaces::ai_invocations {

using SessionLocks = threads::KeyedLocks<std::mutex>;

// The process's table.
SessionLocks& session_locks();

}  // namespace vellumor::interfaces::ai_invocations
