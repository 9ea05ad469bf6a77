#pragma once

#include <memory>

// The story engine kernel's services. (The checkpoint store is with the
// repositories.)
namespace vellumor::application::ports {
class QualityGuardrail;
}  // namespace vellumor::application::ports
namespace vellumor::engine {
class CheckpointManager;
}  // namespace vellumor::engine

namespace vellumor::interfaces::providers {

// A new manager over the checkpoint store; triggers of one story are
// serialised process-wide, so one manager per call is safe.
std::shared_ptr<engine::CheckpointManager> get_checkpoint_manager();
std::shared_ptr<application::ports::QualityGuardrail> get_quality_guardrail();

}  // namespace vellumor::interfaces::providers
