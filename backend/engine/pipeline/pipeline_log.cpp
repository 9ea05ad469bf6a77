/*
 * Hands out one shared logger, created on the first call and reused afterwards.
 */
#include "engine/pipeline/pipeline_log.h"

namespace vellumor::engine::pipeline {

const std::shared_ptr<spdlog::logger>& pipeline_logger() {
  static const auto instance = logging::get_logger("engine.pipeline");
  return instance;
}

}  // namespace vellumor::engine::pipeline
