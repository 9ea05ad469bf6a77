#include "interfaces/container/providers/kernel_providers.h"

#include "application/ports/kernel_services.h"
#include "engine/runtime/checkpoint_manager.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

std::shared_ptr<engine::CheckpointManager> get_checkpoint_manager() {
  return std::make_shared<engine::CheckpointManager>(get_checkpoint_store());
}

std::shared_ptr<application::ports::QualityGuardrail> get_quality_guardrail() {
  // No collaborators.
  return unavailable<application::ports::QualityGuardrail>("get_quality_guardrail", "故事引擎内核的质量护栏");
}

}  // namespace vellumor::interfaces::providers
