#include "interfaces/container/providers/kernel_providers.h"

#include "engine/runtime/checkpoint_manager.h"
#include "engine/runtime/guardrails/quality_guardrail.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

std::shared_ptr<engine::CheckpointManager> get_checkpoint_manager() {
  return std::make_shared<engine::CheckpointManager>(get_checkpoint_store());
}

std::shared_ptr<engine::guardrails::QualityGuardrail> get_quality_guardrail() {
  return std::make_shared<engine::guardrails::QualityGuardrail>();
}

}  // namespace vellumor::interfaces::providers
