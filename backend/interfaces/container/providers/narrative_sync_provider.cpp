/*
 * Runs the narrative sync of one saved chapter by gathering the stores it works on and lending
 * them to it for a single call. The stores fall into two groups: those whose failure ends the run
 * with an exception, and those built through optional_store, whose failure is logged and passed on
 * as a null pointer. Callers should ask narrative_sync_available() first, because the run itself
 * does not check that the model and knowledge services exist. Both paths share one logger, created
 * on first use.
 */
#include "interfaces/container/providers/narrative_sync_provider.h"

#include <nlohmann/json.hpp>

#include "application/analysis/narrative_sync/narrative_sync.h"
#include "application/indexing/chapter_indexing_service.h"
#include "application/knowledge/knowledge_service.h"
#include "application/memory/narrative_memory_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_causal_edge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/vector_providers.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces::providers {

namespace {

// A function-local static puts off creating the logger until the first message and makes that
// creation thread-safe.
auto& narrative_sync_provider_log() {
  static auto logger = logging::get_logger("interfaces.container.narrative_sync");
  return logger;
}

// A store that fails to build switches its steps off, as the sync allows.
template <typename Store, typename Build>
std::shared_ptr<Store> optional_store(const char* name, Build build) {
  // The builder comes in as a callable so that it runs inside this try; passing a finished store
  // would let its exception escape at the call site. Store has to be named by the caller, as it
  // cannot be deduced from `build`. A builder that returns null without throwing is passed on
  // without a warning.
  try {
    return build();
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_provider_log(), "{} 初始化失败: {}", name, failure.what());
    return nullptr;
  }
}

}  // namespace

// Finds out by fetching both services and dropping the results. The model is tested first, so when
// both are absent only the model's message is logged. An exception from either counts as
// unavailable and does not reach the caller.
bool narrative_sync_available() {
  try {
    if (get_llm_service() == nullptr) {
      VLOG_WARN(narrative_sync_provider_log(), "章节后叙事同步不可用：未配置语言模型服务");
      return false;
    }
    if (get_knowledge_service() == nullptr) {
      VLOG_WARN(narrative_sync_provider_log(), "章节后叙事同步不可用：故事知识服务未就绪");
      return false;
    }
    return true;
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_provider_log(), "章节后叙事同步不可用：{}", failure.what());
    return false;
  }
}

// The shared pointers are held as locals and the sync sees only raw addresses, which are valid
// until this function returns; nothing in the sync may keep them longer. A null model or knowledge
// service would be passed on as null.
nlohmann::ordered_json run_chapter_narrative_sync(const std::string& novel_id, int chapter_number,
                                                  const std::string& content,
                                                  const nlohmann::ordered_json* micro_beats) {
  auto& db = persistence::get_database();
  const auto llm = get_llm_service();
  const auto knowledge = get_knowledge_service();
  const auto indexing = optional_store<application::ChapterIndexingService>(
      "ChapterIndexingService", [] { return get_chapter_indexing_service(); });
  // From here, a store fetched directly is required: if its provider throws, the exception leaves
  // this function before the sync has begun, so nothing has been synced yet.
  const auto triples = get_triple_repository();
  const auto foreshadowing = get_foreshadowing_repository();
  const auto storylines = get_storyline_repository();
  const auto chapters = get_chapter_repository();
  const auto arcs = get_plot_arc_repository();
  const auto events = get_narrative_event_repository();
  const auto nodes = get_story_node_repository();
  const auto edges = optional_store<persistence::SqliteCausalEdgeRepository>(
      "CausalEdgeRepository", [] { return get_causal_edge_repository(); });
  const auto states = optional_store<persistence::SqliteCharacterStateRepository>(
      "CharacterStateRepository", [] { return get_character_state_repository(); });
  const auto debts = optional_store<persistence::SqliteNarrativeDebtRepository>(
      "NarrativeDebtRepository", [] { return get_narrative_debt_repository(); });
  const auto bibles = optional_store<persistence::SqliteBibleRepository>(
      "BibleRepository", [] { return get_bible_repository(); });
  const auto memory_store = optional_store<persistence::SqliteNarrativeMemoryRepository>(
      "NarrativeMemoryRepository", [] { return get_narrative_memory_repository(); });
  // The memory service borrows its repository, so it is declared after memory_store and destroyed
  // before it. It stays empty when the repository could not be built, and the sync then receives a
  // null memory pointer.
  std::optional<application::memory::NarrativeMemoryServiceImpl> memory;
  if (memory_store) memory.emplace(*memory_store);

  application::narrative::NarrativeSyncStores stores;
  stores.llm = llm.get();
  stores.knowledge = knowledge.get();
  stores.db = &db;
  stores.indexing = indexing.get();
  stores.triples = triples.get();
  stores.foreshadowing = foreshadowing.get();
  stores.storylines = storylines.get();
  stores.chapters = chapters.get();
  stores.plot_arcs = arcs.get();
  stores.events = events.get();
  // This pointer and those for indexing, character states, debts, bibles and memory may be null.
  stores.causal_edges = edges.get();
  stores.character_states = states.get();
  stores.debts = debts.get();
  stores.bibles = bibles.get();
  stores.story_nodes = nodes.get();
  stores.memory = memory ? &*memory : nullptr;
  // The answer is returned by value, so it does not depend on the stores released on the way out.
  // A null micro_beats is passed through unchanged.
  return application::narrative::sync_chapter_narrative_after_save(novel_id, chapter_number,
                                                                   content, stores, micro_beats);
}

}  // namespace vellumor::interfaces::providers
