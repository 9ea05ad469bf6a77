/*
 * Fetches the logger on first use and hands every caller the same shared pointer from then on.
 */
#include "application/audit/audit_log.h"

#include "infrastructure/logging/logger.h"

namespace vellumor::application::audit {

const std::shared_ptr<spdlog::logger>& audit_log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::get_logger("application.audit");
  return logger;
}

}  // namespace vellumor::application::audit
