#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace vellumor::application::audit {

// The one logger of the anti-AI audit ("application.audit"); log through the
// VLOG_* macros of infrastructure/logging/logger.h.
const std::shared_ptr<spdlog::logger>& audit_log();

}  // namespace vellumor::application::audit
