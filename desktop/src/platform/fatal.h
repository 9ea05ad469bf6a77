#pragma once

#include <string_view>

namespace vellumor::desktop::platform {

// Registers the hook that `fatal` runs before ending the program (the
// application uses it to kill the backend's process group). Call once at start.
void set_fatal_hook(void (*hook)());

// Writes `message` to standard error, runs the hook and ends the whole
// program at once: no thread goes on after another has failed.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vellumor::desktop::platform
