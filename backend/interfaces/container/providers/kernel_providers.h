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
namespace vellumor::engine::pipeline {
class AftermathPipeline;
class EvolutionGate;
class NarrativeGovernance;
class VoiceDriftScorer;
}  // namespace vellumor::engine::pipeline
namespace vellumor::engine::analysis {
class GuardrailRun;
}  // namespace vellumor::engine::analysis

namespace vellumor::interfaces::providers {

// A new manager over the checkpoint store; triggers of one story are
// serialised process-wide, so one manager per call is safe.
std::shared_ptr<engine::CheckpointManager> get_checkpoint_manager();
// A new rule-based quality guardrail; it holds no state, so one per run.
std::shared_ptr<engine::guardrails::QualityGuardrail> get_quality_guardrail();
// The chapter pipeline's voice-drift port over a new statistics-mode drift
// service; whoever builds a pipeline context sets its voice_drift_service
// from it.
std::shared_ptr<engine::pipeline::VoiceDriftScorer> get_voice_drift_scorer();
// The guardrail run over the novel's cast and bible profiles (the check
// route and the after-chapter digest share it).
std::shared_ptr<engine::analysis::GuardrailRun> get_guardrail_run();
// The process's after-chapter pipeline (get_chapter_aftermath_pipeline) as
// the staged chapter pipeline's port; null when it could not be built.
std::shared_ptr<engine::pipeline::AftermathPipeline> get_aftermath_pipeline();
// The story pipeline's governance step: the budget over the governance
// service, and the gate over the evolution store alone (only the state's own
// names are labels there). Each builds its service anew per chapter.
std::shared_ptr<engine::pipeline::NarrativeGovernance> get_pipeline_governance();
std::shared_ptr<engine::pipeline::EvolutionGate> get_pipeline_evolution_gate();

}  // namespace vellumor::interfaces::providers
