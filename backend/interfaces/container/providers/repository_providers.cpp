/*
 * Builds the stores that services and routes work through, and hands them out as shared pointers
 * whose full types are needed only here. Most providers go through one template that asks for the
 * database handle and constructs the store on it; three construct on the file path instead, one
 * leaves the construction to the engine, and one keeps its object in the container. Apart from
 * that cached store this code holds no state, so providers may be called in whatever order the
 * caller needs, and a store lives as long as its last holder.
 */
#include "interfaces/container/providers/repository_providers.h"

#include "application/novels/chapter_review_store.h"
#include "engine/infrastructure/checkpoint_store.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_cast_repository.h"
#include "infrastructure/persistence/repositories/sqlite_causal_edge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_scene_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_governance_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"
#include "infrastructure/persistence/repositories/sqlite_prop_repositories.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

namespace {

// A new store of type T over the process's database handle.
template <typename T>
std::shared_ptr<T> over_database() {
  // The handle is asked for on every call, before T is constructed, so a failure to open the
  // database leaves here as an exception and no store is made. make_shared passes the handle
  // straight to T's constructor: a store that takes something else, such as a path, does not fit
  // this helper and needs its own provider body.
  return std::make_shared<T>(get_database());
}

}  // namespace

// Two calls give two objects: with a and b from separate calls, a != b, and anything a store keeps
// in its own members is not shared between them. What they have in common is the database
// underneath.
std::shared_ptr<persistence::SqliteNovelRepository> get_novel_repository() {
  return over_database<persistence::SqliteNovelRepository>();
}

std::shared_ptr<persistence::SqliteChapterRepository> get_chapter_repository() {
  return over_database<persistence::SqliteChapterRepository>();
}

std::shared_ptr<persistence::SqliteStoryNodeRepository> get_story_node_repository() {
  return over_database<persistence::SqliteStoryNodeRepository>();
}

// Built on the path rather than through over_database, because this store's constructor is given
// the file's location and not the process's handle. Switching it to the helper would change the
// constructor argument, not just the spelling.
std::shared_ptr<persistence::SqliteChapterElementRepository> get_chapter_element_repository() {
  return std::make_shared<persistence::SqliteChapterElementRepository>(get_db_path());
}

// Takes the path in the same way as the chapter element store, so both must be given the same
// get_db_path() to work on one file.
std::shared_ptr<persistence::SqliteChapterSceneRepository> get_chapter_scene_repository() {
  return std::make_shared<persistence::SqliteChapterSceneRepository>(get_db_path());
}

std::shared_ptr<persistence::SqliteBibleRepository> get_bible_repository() {
  return over_database<persistence::SqliteBibleRepository>();
}

std::shared_ptr<persistence::SqliteCastRepository> get_cast_repository() {
  return over_database<persistence::SqliteCastRepository>();
}

std::shared_ptr<persistence::SqliteUnifiedCharacterRepository> get_unified_character_repository() {
  return over_database<persistence::SqliteUnifiedCharacterRepository>();
}

std::shared_ptr<persistence::SqliteKnowledgeRepository> get_knowledge_repository() {
  return over_database<persistence::SqliteKnowledgeRepository>();
}

std::shared_ptr<persistence::SqliteEvolutionRepository> get_evolution_repository() {
  return over_database<persistence::SqliteEvolutionRepository>();
}

std::shared_ptr<persistence::SqliteGovernanceRepository> get_governance_repository() {
  return over_database<persistence::SqliteGovernanceRepository>();
}

std::shared_ptr<persistence::SqliteForeshadowingRepository> get_foreshadowing_repository() {
  return over_database<persistence::SqliteForeshadowingRepository>();
}

std::shared_ptr<persistence::SqliteTimelineRepository> get_timeline_repository() {
  return over_database<persistence::SqliteTimelineRepository>();
}

std::shared_ptr<persistence::SqlitePlotArcRepository> get_plot_arc_repository() {
  return over_database<persistence::SqlitePlotArcRepository>();
}

// The prop store and the prop event store below are separate objects even when requested together;
// a caller that needs both asks both providers.
std::shared_ptr<persistence::SqliteUnifiedPropRepository> get_unified_prop_repository() {
  return over_database<persistence::SqliteUnifiedPropRepository>();
}

std::shared_ptr<persistence::SqlitePropEventRepository> get_prop_event_repository() {
  return over_database<persistence::SqlitePropEventRepository>();
}

std::shared_ptr<persistence::SqliteStorylineRepository> get_storyline_repository() {
  return over_database<persistence::SqliteStorylineRepository>();
}

// The exception to the new-object rule: the first call builds the store and later calls return
// that same pointer, so callers on several threads may hold one object at once. After a container
// reset the next call builds another, while earlier holders keep the old one alive.
std::shared_ptr<persistence::SqliteConfluencePointRepository> get_confluence_point_repository() {
  // The key has to stay unique within the container. cached() stores the object as
  // shared_ptr<void> and casts it back without checking its type, so a second type under this key
  // would be read as the wrong class. The type argument and the type the lambda builds must match
  // for the same reason. If the handle cannot be opened, the exception passes through, nothing is
  // stored, and the next call tries again.
  return cached<persistence::SqliteConfluencePointRepository>(
      "get_confluence_point_repository",
      [] { return over_database<persistence::SqliteConfluencePointRepository>(); });
}

std::shared_ptr<persistence::SqliteBeatSheetRepository> get_beat_sheet_repository() {
  return over_database<persistence::SqliteBeatSheetRepository>();
}

std::shared_ptr<persistence::SqliteVoiceVaultRepository> get_voice_vault_repository() {
  return over_database<persistence::SqliteVoiceVaultRepository>();
}

std::shared_ptr<persistence::SqliteVoiceFingerprintRepository> get_voice_fingerprint_repository() {
  return over_database<persistence::SqliteVoiceFingerprintRepository>();
}

// Neither the handle nor the path is passed from here: the engine's factory decides what the store
// is built on, and the caller sees just the CheckpointStore interface.
std::shared_ptr<engine::CheckpointStore> get_checkpoint_store() {
  // Light: the tables are set up once per process and database file.
  return engine::make_checkpoint_store();
}

std::shared_ptr<persistence::SqliteTripleRepository> get_triple_repository() {
  return over_database<persistence::SqliteTripleRepository>();
}

std::shared_ptr<persistence::SqliteCausalEdgeRepository> get_causal_edge_repository() {
  return over_database<persistence::SqliteCausalEdgeRepository>();
}

std::shared_ptr<persistence::SqliteCharacterStateRepository> get_character_state_repository() {
  return over_database<persistence::SqliteCharacterStateRepository>();
}

std::shared_ptr<persistence::SqliteNarrativeDebtRepository> get_narrative_debt_repository() {
  return over_database<persistence::SqliteNarrativeDebtRepository>();
}

std::shared_ptr<persistence::SqliteNarrativeMemoryRepository> get_narrative_memory_repository() {
  return over_database<persistence::SqliteNarrativeMemoryRepository>();
}

std::shared_ptr<persistence::SqliteEntityBaseRepository> get_entity_base_repository() {
  return over_database<persistence::SqliteEntityBaseRepository>();
}

std::shared_ptr<persistence::SqliteNarrativeEventRepository> get_narrative_event_repository() {
  return over_database<persistence::SqliteNarrativeEventRepository>();
}

// This store belongs to the application namespace, not to persistence, yet it is constructed on
// the same handle as the repositories around it.
std::shared_ptr<application::SqliteChapterReviewStore> get_chapter_review_repository() {
  return over_database<application::SqliteChapterReviewStore>();
}

std::shared_ptr<persistence::SqliteChapterStyleScoreRepository>
get_chapter_style_score_repository() {
  return over_database<persistence::SqliteChapterStyleScoreRepository>();
}

std::shared_ptr<persistence::SqliteAntiAiAuditRepository> get_anti_ai_audit_repository() {
  return over_database<persistence::SqliteAntiAiAuditRepository>();
}

// The third store built on the path, again outside over_database.
std::shared_ptr<persistence::WorldbuildingRepository> get_worldbuilding_repository() {
  return std::make_shared<persistence::WorldbuildingRepository>(get_db_path());
}

}  // namespace vellumor::interfaces::providers
