#pragma once

#include <memory>

// The repositories, each a new light object over the process's database
// handle (whose per-thread connections are opened once per thread), except
// the confluence point store, kept once per process. Every provider throws
// what opening the database throws.
namespace vellumor::persistence {
class SqliteAntiAiAuditRepository;
class SqliteBeatSheetRepository;
class SqliteBibleRepository;
class SqliteCastRepository;
class SqliteCausalEdgeRepository;
class SqliteChapterElementRepository;
class SqliteChapterRepository;
class SqliteChapterSceneRepository;
class SqliteChapterStyleScoreRepository;
class SqliteCharacterStateRepository;
class SqliteConfluencePointRepository;
class SqliteEntityBaseRepository;
class SqliteEvolutionRepository;
class SqliteGovernanceRepository;
class SqliteForeshadowingRepository;
class SqliteKnowledgeRepository;
class SqliteNarrativeDebtRepository;
class SqliteNarrativeEventRepository;
class SqliteNarrativeMemoryRepository;
class SqliteNovelRepository;
class SqlitePlotArcRepository;
class SqlitePropEventRepository;
class SqliteStoryNodeRepository;
class SqliteStorylineRepository;
class SqliteTimelineRepository;
class SqliteTripleRepository;
class SqliteUnifiedCharacterRepository;
class SqliteUnifiedPropRepository;
class SqliteVoiceFingerprintRepository;
class SqliteVoiceVaultRepository;
class WorldbuildingRepository;
}  // namespace vellumor::persistence
namespace vellumor::application {
class SqliteChapterReviewStore;
}  // namespace vellumor::application
namespace vellumor::engine {
class CheckpointStore;
}  // namespace vellumor::engine

namespace vellumor::interfaces::providers {

std::shared_ptr<persistence::SqliteNovelRepository> get_novel_repository();
std::shared_ptr<persistence::SqliteChapterRepository> get_chapter_repository();
std::shared_ptr<persistence::SqliteStoryNodeRepository> get_story_node_repository();
// Over the database file path.
std::shared_ptr<persistence::SqliteChapterElementRepository> get_chapter_element_repository();
// Over the database file path.
std::shared_ptr<persistence::SqliteChapterSceneRepository> get_chapter_scene_repository();
std::shared_ptr<persistence::SqliteBibleRepository> get_bible_repository();
std::shared_ptr<persistence::SqliteCastRepository> get_cast_repository();
std::shared_ptr<persistence::SqliteUnifiedCharacterRepository> get_unified_character_repository();
std::shared_ptr<persistence::SqliteKnowledgeRepository> get_knowledge_repository();
std::shared_ptr<persistence::SqliteEvolutionRepository> get_evolution_repository();
std::shared_ptr<persistence::SqliteGovernanceRepository> get_governance_repository();
std::shared_ptr<persistence::SqliteForeshadowingRepository> get_foreshadowing_repository();
std::shared_ptr<persistence::SqliteTimelineRepository> get_timeline_repository();
std::shared_ptr<persistence::SqlitePlotArcRepository> get_plot_arc_repository();
std::shared_ptr<persistence::SqliteUnifiedPropRepository> get_unified_prop_repository();
std::shared_ptr<persistence::SqlitePropEventRepository> get_prop_event_repository();
std::shared_ptr<persistence::SqliteStorylineRepository> get_storyline_repository();
// The same object for the life of the container.
std::shared_ptr<persistence::SqliteConfluencePointRepository> get_confluence_point_repository();
std::shared_ptr<persistence::SqliteBeatSheetRepository> get_beat_sheet_repository();
std::shared_ptr<persistence::SqliteVoiceVaultRepository> get_voice_vault_repository();
std::shared_ptr<persistence::SqliteVoiceFingerprintRepository> get_voice_fingerprint_repository();
// The story engine kernel's checkpoint store; null (with a warning) until
// the kernel is part of the build.
std::shared_ptr<engine::CheckpointStore> get_checkpoint_store();

// Stores that the service providers build inside, offered under their own
// names so every provider builds them one way.
std::shared_ptr<persistence::SqliteTripleRepository> get_triple_repository();
std::shared_ptr<persistence::SqliteCausalEdgeRepository> get_causal_edge_repository();
std::shared_ptr<persistence::SqliteCharacterStateRepository> get_character_state_repository();
std::shared_ptr<persistence::SqliteNarrativeDebtRepository> get_narrative_debt_repository();
std::shared_ptr<persistence::SqliteNarrativeMemoryRepository> get_narrative_memory_repository();
std::shared_ptr<persistence::SqliteEntityBaseRepository> get_entity_base_repository();
std::shared_ptr<persistence::SqliteNarrativeEventRepository> get_narrative_event_repository();
std::shared_ptr<application::SqliteChapterReviewStore> get_chapter_review_repository();
std::shared_ptr<persistence::SqliteChapterStyleScoreRepository>
get_chapter_style_score_repository();
std::shared_ptr<persistence::SqliteAntiAiAuditRepository> get_anti_ai_audit_repository();
// Over the database file path.
std::shared_ptr<persistence::WorldbuildingRepository> get_worldbuilding_repository();

}  // namespace vellumor::interfaces::providers
