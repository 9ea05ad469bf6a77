/*
 * Creates the planning logger on first use and hands every later caller the same instance.
 */
#include "application/planning/planning_log.h"

#include "infrastructure/logging/logger.h"

namespace vellumor::application {

const std::shared_ptr<spdlog::logger>& planning_log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::get_logger("application.planning");
  return logger;
}

}  // namespace vellumor::application
