/*
 * Ends the program with exit code 101 after printing a message and running the registered hook.
 */
#include "platform/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vellumor::desktop::platform {

namespace {
std::atomic<void (*)()> g_hook{nullptr};
}  // namespace

void set_fatal_hook(void (*hook)()) { g_hook.store(hook); }

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // The exchange lets only one caller run the hook when several threads fail together.
  if (auto hook = g_hook.exchange(nullptr)) hook();
  std::_Exit(101);
}

}  // namespace vellumor::desktop::platform
