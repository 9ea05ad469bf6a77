/*
 * Runs a start-up step again only while its failure text names a disk I/O error, calling the
 * reopen callback between tries and turning a failure into a log line and false.
 */
#include "interfaces/lifecycle/disk_io_retry.h"

#include <exception>
#include <string>

#include "common/text/whole_message.h"
#include "infrastructure/logging/log_format.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"

namespace vellumor::interfaces {

namespace {

// Rethrows the exception being handled to read its text, so it may only be called inside a catch
// block; elsewhere the bare throw would terminate the process.
std::string failure_text() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return vellumor::text::error_text(failure);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

bool retry_on_disk_io(std::string_view what, int attempts, const std::function<void()>& step,
                      const std::function<void(int attempt)>& reopen) {
  auto log = logging::get_logger(logging::kAppLoggerName);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::string failure;
    try {
      step();
      return true;
    } catch (...) {
      failure = failure_text();
    }
    const bool disk_io = failure.find("disk I/O error") != std::string::npos;
    // With attempts = 3, two I/O failures each lead to a reopen and the third ends here.
    if (!disk_io || attempt == attempts) {
      VLOG_ERROR(log, "Startup: {} failed: {}", what, failure);
      return false;
    }
    VLOG_WARN(log, "Startup: {} hit a disk I/O error (attempt {}/{}); retrying", what, attempt,
              attempts);
    try {
      reopen(attempt);
    } catch (...) {
      VLOG_ERROR(log, "Startup: {} failed: {}", what, failure_text());
      return false;
    }
  }
  // Reached only when attempts is below 1: the step never ran.
  return false;
}

}  // namespace vellumor::interfaces
