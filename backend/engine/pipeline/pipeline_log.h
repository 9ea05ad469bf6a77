#pragma once

#include <memory>

#include "infrastructure/logging/logger.h"

namespace vellumor::engine::pipeline {

// The logger of the chapter pipeline ("engine.pipeline").
const std::shared_ptr<spdlog::logger>& pipeline_logger();

}  // namespace vellumor::engine::pipeline
