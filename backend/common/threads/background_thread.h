#pragma once

#include <functional>
#include <thread>

namespace vellumor::threads {

// Starts `body` on a thread that takes no signals: the process's stop
// signals belong to the thread that waits for them, and a helper thread
// that received one would end the process without its orderly stop.
std::thread start_background_thread(std::function<void()> body);

}  // namespace vellumor::threads
