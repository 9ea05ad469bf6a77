#pragma once

#include <memory>

// The chapter analysis and audit subsystem's services; null with a warning
// where a service is not part of the build yet.
namespace vellumor::application {
class ChapterAIReviewer;
namespace ports {
class ChapterAftermathPipeline;
class ChapterReviewService;
class ConflictDetector;
class ForeshadowLedgerService;
class MacroDiagnosisService;
class MacroRefactorProposalService;
class MacroRefactorScanner;
class MutationApplier;
class NarrativeEntityStateService;
class StateExtractor;
class StateUpdater;
class TensionAnalyzer;
class VoiceDriftService;
class VoiceFingerprintService;
class VoiceSampleService;
}  // namespace ports
}  // namespace vellumor::application

namespace vellumor::interfaces::providers {

// Kept once per container when built.
std::shared_ptr<application::ports::ChapterAftermathPipeline> get_chapter_aftermath_pipeline();
std::shared_ptr<application::ports::StateExtractor> get_state_extractor();
std::shared_ptr<application::ports::StateUpdater> get_state_updater();
std::shared_ptr<application::ports::NarrativeEntityStateService>
get_narrative_entity_state_service();
std::shared_ptr<application::ports::VoiceFingerprintService> get_voice_fingerprint_service();
std::shared_ptr<application::ports::VoiceSampleService> get_voice_sample_service();
std::shared_ptr<application::ports::VoiceDriftService> get_voice_drift_service();
std::shared_ptr<application::ports::MacroRefactorScanner> get_macro_refactor_scanner();
std::shared_ptr<application::ports::MacroRefactorProposalService>
get_macro_refactor_proposal_service();
std::shared_ptr<application::ports::MutationApplier> get_mutation_applier();
std::shared_ptr<application::ports::MacroDiagnosisService> get_macro_diagnosis_service();
std::shared_ptr<application::ports::TensionAnalyzer> get_tension_analyzer();
std::shared_ptr<application::ports::ChapterReviewService> get_chapter_review_service();
// A new model review of a chapter. One serves a whole process: the dynamic
// model service it holds reads the active connection on every call.
std::unique_ptr<application::ChapterAIReviewer> get_chapter_ai_review_service();
// The rule-based outline/settings conflict detection of the chapter workflow
// (stateless: one shared instance).
std::shared_ptr<const application::ports::ConflictDetector> get_conflict_detector();
std::shared_ptr<application::ports::ForeshadowLedgerService> get_foreshadow_ledger_service();

}  // namespace vellumor::interfaces::providers
