#pragma once

#include "infrastructure/logging/logger.h"

namespace vellumor::application::narrative {

// The one logger of the narrative sync and its steps.
inline auto& narrative_sync_log() {
  static auto logger = logging::get_logger("application.analysis.narrative_sync");
  return logger;
}

}  // namespace vellumor::application::narrative
