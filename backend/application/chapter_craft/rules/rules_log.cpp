/*
 * Fetches the logger on the first call and returns that same instance afterwards, so later calls
 * skip the lookup.
 */
#include "application/chapter_craft/rules/rules_log.h"

#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::rules {

const std::shared_ptr<spdlog::logger>& rules_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      logging::get_logger("application.engine.rules");
  return logger;
}

}  // namespace vellumor::application::chapter_craft::rules
