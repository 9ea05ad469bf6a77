#pragma once

#include <memory>

// The story engine kernel's services. (The checkpoint store is with the
// repositories.)
namespace vellumor::engine {
class CheckpointManager;
}  // namespace vellumor::engine
namespace vellumor::engine::guardrails {
class QualityGuardrail;
}  // namespace vellumor::engine::guardrails
namespace vellumor::application::ports {
class EvolutionGateService;
}  // namespace vellumor::application::ports
namespace vellumor::engine::analysis {
class GuardrailRun;
}  // namespace vellumor::engine::analysis

namespace vellumor::interfaces::providers {

// A new manager over the checkpoint store; triggers of one story are
// serialised process-wide, so one manager per call is safe.
std::shared_ptr<engine::CheckpointManager> get_checkpoint_manager();
// A new rule-based quality guardrail; it holds no state, so one per run.
std::shared_ptr<engine::guardrails::QualityGuardrail> get_quality_guardrail();
// The guardrail run over the novel's cast and bible profiles (the check
// route and the after-chapter digest share it).
std::shared_ptr<engine::analysis::GuardrailRun> get_guardrail_run();
// The story pipeline's evolution gate: over the evolution store alone (only
// the state's own names are labels there).
std::shared_ptr<application::ports::EvolutionGateService> get_pipeline_evolution_gate();

}  // namespace vellumor::interfaces::providers
