#pragma once

#include <functional>
#include <string_view>

namespace vellumor::interfaces {

// Runs `step` up to `attempts` times while it fails with SQLite's "disk I/O
// error" (a file system that is still settling, a network share waking up);
// `reopen` runs between attempts and replaces the handle the step uses. Any
// other failure, the last one, or a failing `reopen` is logged as
// "<what> failed" and ends the retries: nothing escapes, so a start-up step
// never aborts the start. True when the step succeeded.
bool retry_on_disk_io(std::string_view what, int attempts, const std::function<void()>& step,
                      const std::function<void(int attempt)>& reopen);

}  // namespace vellumor::interfaces
