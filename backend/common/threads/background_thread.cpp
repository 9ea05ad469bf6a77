/*
 * Blocks signals in the caller while the thread is created, since a new thread inherits its
 * creator's mask, then restores it.
 */
#include "common/threads/background_thread.h"

#include <pthread.h>
#include <signal.h>

namespace vellumor::threads {

std::thread start_background_thread(std::function<void()> body) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace vellumor::threads
