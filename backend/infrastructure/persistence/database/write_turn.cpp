/*
 * Hands one process-wide mutex to a thread's outermost WriteTurn; nested ones only raise the
 * thread's depth, and `took_` marks the object that must unlock.
 */
#include "infrastructure/persistence/database/write_turn.h"

#include <mutex>

namespace vellumor::persistence {

namespace {

std::mutex& turn() {
  static std::mutex mu;
  return mu;
}

thread_local int t_depth = 0;

}  // namespace

WriteTurn::WriteTurn() {
  if (t_depth == 0) {
    turn().lock();
    took_ = true;
  }
  ++t_depth;
}

WriteTurn::~WriteTurn() {
  --t_depth;
  if (took_) turn().unlock();
}

bool WriteTurn::held_by_this_thread() { return t_depth > 0; }

}  // namespace vellumor::persistence
