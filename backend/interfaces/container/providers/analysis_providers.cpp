#include "interfaces/container/providers/analysis_providers.h"

#include "application/novels/manuscript_hooks.h"
#include "application/ports/analysis_services.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

namespace {

constexpr const char* kAnalysisLater = "章节分析与审校子系统";

}  // namespace

std::shared_ptr<application::ports::ChapterAftermathPipeline> get_chapter_aftermath_pipeline() {
  // Once built: cached<ChapterAftermathPipeline>("get_chapter_aftermath_pipeline",
  // ...) over the knowledge service, chapter indexing service, model service,
  // voice drift service, triple, foreshadowing, storyline, chapter, plot arc
  // and narrative event stores, the causal edge, character state, narrative
  // debt and bible stores (each optional, warned "… 初始化失败: …"), the
  // unified checkpoint service, get_prop_lifecycle_syncer_safe, the
  // evolution snapshot service and the character narrative kernel.
  return unavailable<application::ports::ChapterAftermathPipeline>("get_chapter_aftermath_pipeline", kAnalysisLater);
}

std::shared_ptr<application::ports::StateExtractor> get_state_extractor() {
  // Collaborator: model service.
  return unavailable<application::ports::StateExtractor>("get_state_extractor", kAnalysisLater);
}

std::shared_ptr<application::ports::StateUpdater> get_state_updater() {
  // Collaborators: bible, foreshadowing, timeline and storyline stores,
  // knowledge service.
  return unavailable<application::ports::StateUpdater>("get_state_updater", kAnalysisLater);
}

std::shared_ptr<application::ports::NarrativeEntityStateService> get_narrative_entity_state_service() {
  // Collaborators: entity base store, narrative event store.
  return unavailable<application::ports::NarrativeEntityStateService>("get_narrative_entity_state_service",
                                                                      kAnalysisLater);
}

std::shared_ptr<application::ports::VoiceFingerprintService> get_voice_fingerprint_service() {
  // Collaborators: voice fingerprint store, voice vault store.
  return unavailable<application::ports::VoiceFingerprintService>("get_voice_fingerprint_service", kAnalysisLater);
}

std::shared_ptr<application::ports::VoiceSampleService> get_voice_sample_service() {
  // Collaborators: voice vault store, voice fingerprint service.
  return unavailable<application::ports::VoiceSampleService>("get_voice_sample_service", kAnalysisLater);
}

std::shared_ptr<application::ports::VoiceDriftService> get_voice_drift_service() {
  // Collaborators: chapter style score store, voice fingerprint store.
  return unavailable<application::ports::VoiceDriftService>("get_voice_drift_service", kAnalysisLater);
}

std::shared_ptr<application::ports::MacroRefactorScanner> get_macro_refactor_scanner() {
  // Collaborator: narrative event store.
  return unavailable<application::ports::MacroRefactorScanner>("get_macro_refactor_scanner", kAnalysisLater);
}

std::shared_ptr<application::ports::MacroRefactorProposalService> get_macro_refactor_proposal_service() {
  // Collaborator: model service; logs the model notice for
  // "macro refactor proposals".
  return unavailable<application::ports::MacroRefactorProposalService>("get_macro_refactor_proposal_service",
                                                                       kAnalysisLater);
}

std::shared_ptr<application::ports::MutationApplier> get_mutation_applier() {
  // Collaborator: narrative event store.
  return unavailable<application::ports::MutationApplier>("get_mutation_applier", kAnalysisLater);
}

std::shared_ptr<application::ports::MacroDiagnosisService> get_macro_diagnosis_service() {
  // Collaborators: database handle, a macro refactor scanner.
  return unavailable<application::ports::MacroDiagnosisService>("get_macro_diagnosis_service", kAnalysisLater);
}

std::shared_ptr<application::ports::TensionAnalyzer> get_tension_analyzer() {
  // Collaborators: narrative event store, a model client over the model
  // service, chapter and plot arc stores; logs the model notice for
  // "tension analyzer".
  return unavailable<application::ports::TensionAnalyzer>("get_tension_analyzer", kAnalysisLater);
}

std::shared_ptr<application::ports::ChapterReviewService> get_chapter_review_service() {
  // Collaborators: chapter, cast, timeline, storyline and foreshadowing
  // stores, vector store, model service.
  return unavailable<application::ports::ChapterReviewService>("get_chapter_review_service", kAnalysisLater);
}

std::shared_ptr<application::ChapterAIReviewer> get_chapter_ai_review_service() {
  if (auto installed = application::current_manuscript_hooks().ai_reviewer) return installed;
  return unavailable<application::ChapterAIReviewer>("get_chapter_ai_review_service", kAnalysisLater);
}

std::shared_ptr<application::ports::ForeshadowLedgerService> get_foreshadow_ledger_service() {
  // Collaborator: foreshadowing store.
  return unavailable<application::ports::ForeshadowLedgerService>("get_foreshadow_ledger_service", kAnalysisLater);
}

}  // namespace vellumor::interfaces::providers
