/*
 * Builds the analysis and audit services and hands them out through their ports. Where a service
 * borrows its stores by reference or raw pointer, a bundle struct holds stores and service
 * together, and port_of returns a pointer to the service that keeps the whole bundle alive. Such a
 * call makes a new bundle, with stores taken from the repository providers; the after-chapter
 * pipeline and the conflict detector are instead kept and shared. Services that need nothing but
 * the model pointer are made directly, without a bundle.
 */
#include "interfaces/container/providers/analysis_providers.h"

#include "application/analysis/foreshadow_ledger_service.h"
#include "application/analysis/macro_diagnosis_service.h"
#include "application/analysis/macro_refactor_scanner.h"
#include "application/analysis/macro_refactor_services.h"
#include "application/analysis/narrative_entity_state_service.h"
#include "application/analysis/state_extractor.h"
#include "application/analysis/state_updater.h"
#include "application/analysis/tension_analyzer.h"
#include "application/analysis/voice_drift_service.h"
#include "application/analysis/voice_fingerprint_service.h"
#include "application/analysis/voice_sample_service.h"
#include "application/audit/chapter_ai_review_service.h"
#include "application/audit/chapter_review_service.h"
#include "application/chapter_craft/dtos/conflict_detection_service.h"
#include "application/knowledge/knowledge_service.h"
#include "application/novels/manuscript_hooks.h"
#include "application/ports/analysis_services.h"
#include "engine/runtime/analysis/chapter_aftermath_pipeline.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_extent_reads.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_cast_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_macro_diagnosis_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"
#include "interfaces/container/providers/aftermath_pipeline_builder.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces::providers {

namespace {

auto& analysis_providers_log() {
  static auto log = logging::get_logger("interfaces.container.analysis");
  return log;
}

// A service together with the stores it borrows, handed out through the
// service's port: the returned pointer shares the bundle's lifetime.
struct FingerprintBundle {
  // Order matters in these bundles: members are initialised from top to bottom, so the stores must
  // stand above the service that is built from them. They are destroyed in reverse, so the service
  // goes before what it borrows.
  std::shared_ptr<persistence::SqliteVoiceFingerprintRepository> fingerprints =
      get_voice_fingerprint_repository();
  std::shared_ptr<persistence::SqliteVoiceVaultRepository> vault = get_voice_vault_repository();
  application::VoiceFingerprintServiceImpl service{*fingerprints, *vault};
};

struct SampleBundle {
  std::shared_ptr<persistence::SqliteVoiceVaultRepository> vault = get_voice_vault_repository();
  // The fingerprint service comes with a bundle of its own and is passed as an owning pointer, so
  // it needs no member here.
  application::VoiceSampleServiceImpl service{*vault, get_voice_fingerprint_service()};
};

struct DriftBundle {
  std::shared_ptr<persistence::SqliteChapterStyleScoreRepository> scores =
      get_chapter_style_score_repository();
  std::shared_ptr<persistence::SqliteVoiceFingerprintRepository> fingerprints =
      get_voice_fingerprint_repository();
  application::VoiceDriftServiceImpl service{*scores, *fingerprints};
};

struct TensionAnalyzerBundle {
  std::shared_ptr<persistence::SqliteNarrativeEventRepository> events =
      get_narrative_event_repository();
  std::shared_ptr<domain::LLMService> model = get_llm_service();
  // The client wraps the model and the service takes the client, so the three must stay in the
  // order model, client, service. The client is a direct member, not held by pointer, which ties
  // the service to this very bundle object.
  llm::LLMClient client{*model};
  std::shared_ptr<persistence::SqliteChapterRepository> chapters = get_chapter_repository();
  std::shared_ptr<persistence::SqlitePlotArcRepository> plot_arcs = get_plot_arc_repository();
  // Chapters and plot arcs go in as raw pointers, which own nothing; the two shared pointers above
  // keep them valid.
  application::TensionAnalyzerImpl service{*events, client, chapters.get(), plot_arcs.get()};
};

struct EntityStateBundle {
  std::shared_ptr<persistence::SqliteEntityBaseRepository> entities = get_entity_base_repository();
  std::shared_ptr<persistence::SqliteNarrativeEventRepository> events =
      get_narrative_event_repository();
  application::NarrativeEntityStateServiceImpl service{*entities, *events};
};

struct LedgerBundle {
  std::shared_ptr<persistence::SqliteForeshadowingRepository> foreshadowing =
      get_foreshadowing_repository();
  application::ForeshadowLedgerServiceImpl service{*foreshadowing};
};

// No database for the chapter-element step: the container's updater links
// no elements.
struct StateUpdaterBundle {
  std::shared_ptr<persistence::SqliteBibleRepository> bibles = get_bible_repository();
  std::shared_ptr<persistence::SqliteForeshadowingRepository> foreshadowing =
      get_foreshadowing_repository();
  std::shared_ptr<persistence::SqliteTimelineRepository> timeline = get_timeline_repository();
  std::shared_ptr<persistence::SqliteStorylineRepository> storylines = get_storyline_repository();
  std::shared_ptr<application::KnowledgeService> knowledge = get_knowledge_service();
  // The entries are matched by position, so their order must follow the fields of
  // StateUpdaterStores; the nullptr is the chapter-element database that this updater does
  // without.
  application::StateUpdaterImpl service{application::StateUpdaterStores{
      bibles.get(), foreshadowing.get(), timeline.get(), storylines.get(), knowledge.get(), nullptr,
      [](const std::string& novel_id) {
        // Read from the database when the updater calls it, so the answer can follow chapters
        // stored after the bundle was made.
        return persistence::book_last_chapter(get_database(), novel_id);
      }}};
};

// The scanner of the routes and the diagnosis reads the narrative events
// alone: every breakpoint it finds is "ooc".
struct ScannerBundle {
  std::shared_ptr<persistence::SqliteNarrativeEventRepository> events =
      get_narrative_event_repository();
  application::MacroRefactorScannerImpl service{*events};
};

struct ApplierBundle {
  std::shared_ptr<persistence::SqliteNarrativeEventRepository> events =
      get_narrative_event_repository();
  application::MutationApplierImpl service{*events};
};

struct DiagnosisBundle {
  // The store and the scanner live inside the bundle rather than behind shared pointers, so the
  // service refers into the bundle's own memory. The bundle must therefore not be copied or moved
  // once built; make_shared constructs it in place, and what travels afterwards is a pointer to
  // it.
  persistence::SqliteMacroDiagnosisRepository store{persistence::get_database()};
  ScannerBundle scanner;
  application::MacroDiagnosisServiceImpl service{store, scanner.service};
};

struct ChapterReviewBundle {
  std::shared_ptr<persistence::SqliteChapterRepository> chapters = get_chapter_repository();
  std::shared_ptr<persistence::SqliteCastRepository> cast = get_cast_repository();
  std::shared_ptr<persistence::SqliteTimelineRepository> timeline = get_timeline_repository();
  std::shared_ptr<persistence::SqliteStorylineRepository> storylines = get_storyline_repository();
  std::shared_ptr<persistence::SqliteForeshadowingRepository> foreshadowing =
      get_foreshadowing_repository();
  // The five stores are borrowed as references from the members above; the model goes in as a
  // shared pointer and needs no member.
  application::audit::ChapterReviewServiceImpl service{
      application::audit::ChapterReviewStores{*chapters, *cast, *timeline, *storylines,
                                              *foreshadowing},
      get_llm_service()};
};

// Uses shared_ptr's aliasing constructor: the result points at the service but counts as an owner
// of the bundle. With two copies of the returned pointer, dropping one leaves the bundle in place,
// and dropping the second destroys service and stores together. The bundle is deleted by its own
// type, so Port needs no virtual destructor for this. The caller has to name Port, which cannot be
// deduced; Bundle can.
template <typename Port, typename Bundle>
std::shared_ptr<Port> port_of(std::shared_ptr<Bundle> bundle) {
  // Taken in a statement of its own, before the bundle is moved from; the assignment also converts
  // the service to its port type.
  Port* port = &bundle->service;
  return std::shared_ptr<Port>(std::move(bundle), port);
}

}  // namespace

std::shared_ptr<application::ports::ChapterAftermathPipeline> get_chapter_aftermath_pipeline() {
  try {
    // Asks for the HTTP flavour, the one with character reconciliation and prop sync. The builder
    // throws when the model or the knowledge service is missing; the null returned then makes
    // digest_stored_chapter return without reading the chapter.
    return cached<engine::analysis::ChapterAftermathPipeline>("get_chapter_aftermath_pipeline", [] {
      return build_chapter_aftermath_pipeline(AftermathProcess::kHttp);
    });
  } catch (const std::exception& error) {
    // Not cached: a model connection configured later builds it then.
    VLOG_WARN(analysis_providers_log(),
              "ChapterAftermathPipeline 初始化失败，章节保存后不做分析：{}", error.what());
    return nullptr;
  }
}

// The extractor and the updater have no route: the after-chapter digest
// applies each stored text's state once through them.
std::shared_ptr<application::ports::StateExtractor> get_state_extractor() {
  return std::make_shared<application::StateExtractorImpl>(get_llm_service());
}

// A call asks the five store providers again, so a caller with several steps does well to keep the
// pointer for the length of its run.
std::shared_ptr<application::ports::StateUpdater> get_state_updater() {
  return port_of<application::ports::StateUpdater>(std::make_shared<StateUpdaterBundle>());
}

std::shared_ptr<application::ports::NarrativeEntityStateService>
get_narrative_entity_state_service() {
  return port_of<application::ports::NarrativeEntityStateService>(
      std::make_shared<EntityStateBundle>());
}

std::shared_ptr<application::ports::VoiceFingerprintService> get_voice_fingerprint_service() {
  return port_of<application::ports::VoiceFingerprintService>(
      std::make_shared<FingerprintBundle>());
}

std::shared_ptr<application::ports::VoiceSampleService> get_voice_sample_service() {
  return port_of<application::ports::VoiceSampleService>(std::make_shared<SampleBundle>());
}

std::shared_ptr<application::ports::VoiceDriftService> get_voice_drift_service() {
  // Statistics mode: the model voice mode is built by a composer that wants it.
  return port_of<application::ports::VoiceDriftService>(std::make_shared<DriftBundle>());
}

// The diagnosis does not come through here, as DiagnosisBundle holds a scanner of its own; a
// change to how scanners are built belongs in ScannerBundle, where both get it.
std::shared_ptr<application::ports::MacroRefactorScanner> get_macro_refactor_scanner() {
  return port_of<application::ports::MacroRefactorScanner>(std::make_shared<ScannerBundle>());
}

std::shared_ptr<application::ports::MacroRefactorProposalService>
get_macro_refactor_proposal_service() {
  log_model_notice("macro refactor proposals");
  return std::make_shared<application::MacroRefactorProposalServiceImpl>(get_llm_service());
}

std::shared_ptr<application::ports::MutationApplier> get_mutation_applier() {
  return port_of<application::ports::MutationApplier>(std::make_shared<ApplierBundle>());
}

std::shared_ptr<application::ports::MacroDiagnosisService> get_macro_diagnosis_service() {
  return port_of<application::ports::MacroDiagnosisService>(std::make_shared<DiagnosisBundle>());
}

std::shared_ptr<application::ports::TensionAnalyzer> get_tension_analyzer() {
  log_model_notice("tension analyzer");
  return port_of<application::ports::TensionAnalyzer>(std::make_shared<TensionAnalyzerBundle>());
}

std::shared_ptr<application::ports::ChapterReviewService> get_chapter_review_service() {
  // Foreshadowing is looked up among the planted entries, not in the vector
  // store: a book without vectors gets the same check.
  return port_of<application::ports::ChapterReviewService>(std::make_shared<ChapterReviewBundle>());
}

// A unique_ptr rather than a shared one: the caller is the sole owner, and can convert it to a
// shared pointer if it needs to.
std::unique_ptr<application::ChapterAIReviewer> get_chapter_ai_review_service() {
  return std::make_unique<application::audit::ChapterAIReviewService>(get_llm_service());
}

std::shared_ptr<const application::ports::ConflictDetector> get_conflict_detector() {
  // Made at the first call, with thread-safe initialisation, and kept to the end of the process
  // rather than per container. Sharing it this way rests on the detector having no state; one that
  // gained state would expose it to all callers at once.
  static const auto detector =
      std::make_shared<const application::chapter_craft::ConflictDetectionService>();
  return detector;
}

// The ledger needs the foreshadowing store alone, and a fresh bundle per call gives each caller a
// service object of its own.
std::shared_ptr<application::ports::ForeshadowLedgerService> get_foreshadow_ledger_service() {
  return port_of<application::ports::ForeshadowLedgerService>(std::make_shared<LedgerBundle>());
}

}  // namespace vellumor::interfaces::providers
