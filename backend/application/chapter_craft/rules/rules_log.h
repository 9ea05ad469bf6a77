#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace vellumor::application::chapter_craft::rules {

// The one logger of the prose rules ("application.engine.rules"); log through
// the VLOG_* macros of infrastructure/logging/logger.h.
const std::shared_ptr<spdlog::logger>& rules_log();

}  // namespace vellumor::application::chapter_craft::rules
