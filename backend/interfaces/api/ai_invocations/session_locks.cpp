#include "interfaces/api/ai_invocations/session_locks.h"

namespace vellumor::interfaces::ai_invocations {

SessionLocks& session_locks() {
  static auto* locks = new SessionLocks();  // outlives attempts still at work at exit
  return *locks;
}

}  // namespace vellumor::interfaces::ai_invocations
