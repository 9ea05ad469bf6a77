/*
 * Assembles what the workbench bundle is read from: a database step, a triple read and the task
 * pool to run work on. Stores and services are fetched once, when the bundle is made, and the two
 * functions capture them, so repeated reads through one bundle use the same objects.
 */
#include "interfaces/container/providers/workbench_providers.h"

#include <memory>
#include <tuple>

#include "application/bible/bible_service.h"
#include "application/knowledge/knowledge_service.h"
#include "application/novels/novel_service.h"
#include "application/ports/narrative_state_services.h"
#include "application/workbench/workbench_context_bundle.h"
#include "application/workbench/workbench_database_step.h"
#include "domain/bible/triple.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces::providers {

application::workbench::WorkbenchBundleSources get_workbench_bundle_sources() {
  // Every owner travels with the step: the pool may run it after the caller
  // gave up waiting.
  auto owners = std::make_shared<std::tuple<std::shared_ptr<application::NovelService>,
                                            std::shared_ptr<application::BibleService>,
                                            std::shared_ptr<application::ports::SnapshotService>,
                                            std::shared_ptr<persistence::SqliteStorylineRepository>,
                                            std::shared_ptr<persistence::SqliteConfluencePointRepository>,
                                            std::shared_ptr<persistence::SqlitePlotArcRepository>,
                                            std::shared_ptr<application::KnowledgeService>,
                                            std::shared_ptr<persistence::SqliteForeshadowingRepository>>>(
      get_novel_service(), get_bible_service(), get_snapshot_service(), get_storyline_repository(),
      get_confluence_point_repository(), get_plot_arc_repository(), get_knowledge_service(),
      get_foreshadowing_repository());
  // WorkbenchStores holds raw pointers, so it is usable only while the owners tuple lives. The
  // indexes follow the tuple's order, for example 4 is the confluence point store and 5 the plot
  // arcs; inserting an owner in the middle shifts every index after it.
  application::workbench::WorkbenchStores stores;
  stores.novels = std::get<0>(*owners).get();
  stores.bibles = std::get<1>(*owners).get();
  stores.snapshots = std::get<2>(*owners).get();
  stores.storylines = std::get<3>(*owners).get();
  stores.confluence_points = std::get<4>(*owners).get();
  stores.plot_arcs = std::get<5>(*owners).get();
  stores.knowledge = std::get<6>(*owners).get();
  stores.foreshadowing = std::get<7>(*owners).get();
  // The process's own handle, not held by the tuple: it has to outlive any step still running.
  stores.database = &persistence::get_database();

  application::workbench::WorkbenchBundleSources sources;
  // Capturing owners looks unused but is what keeps the pointers in stores valid; drop it and they
  // would dangle once this function returns.
  sources.database_step = [owners, stores](const std::string& novel_id) {
    return application::workbench::read_workbench_database_slices(novel_id, stores);
  };
  // Held by the function itself, separately from the owners, since the database step does not use
  // it.
  auto triples = get_triple_repository();
  sources.triples = [triples](const std::string& novel_id) {
    nlohmann::ordered_json maps = nlohmann::ordered_json::array();
    // Reduces each triple to its source type. Two triples give an array of two one-key objects,
    // duplicates included; a novel without triples gives an empty array, not null.
    for (const auto& triple : triples->get_by_novel_sync(novel_id)) {
      maps.push_back({{"source_type", domain::bible::to_text(triple.source_type)}});
    }
    return maps;
  };
  sources.pool = get_container()->get_task_pool();
  return sources;
}

}  // namespace vellumor::interfaces::providers
