#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace vellumor::application {

// The one logger of the planning module ("application.planning"); log
// through the VLOG_* macros of infrastructure/logging/logger.h.
const std::shared_ptr<spdlog::logger>& planning_log();

}  // namespace vellumor::application
