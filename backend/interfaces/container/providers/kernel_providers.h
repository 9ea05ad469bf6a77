#pragma once

#include <memory>

// The story engine kernel's services; null with a warning until the kernel
// is part of the build. (The checkpoint store is with the repositories.)
namespace vellumor::application::ports {
class CheckpointManager;
class QualityGuardrail;
}  // namespace vellumor::application::ports

namespace vellumor::interfaces::providers {

std::shared_ptr<application::ports::CheckpointManager> get_checkpoint_manager();
std::shared_ptr<application::ports::QualityGuardrail> get_quality_guardrail();

}  // namespace vellumor::interfaces::providers
