/*
 * Assembles the services that record, check and present a novel's narrative state. Many of their
 * implementations take plain references or pointers, so the builders fetch the stores as shared
 * pointers, pass the raw addresses on and tie the shared pointers to the returned service through
 * owning(). Some collaborators are passed as callbacks instead and are fetched when the service
 * asks. The services also build on one another: snapshots on the action extractor, character
 * projections on the memory service, the read facade on the sandbox dialogues. The database is
 * borrowed from the process and must outlive them all.
 */
#include "interfaces/container/providers/narrative_state_providers.h"

#include "application/bible/bible_service.h"
#include "application/character/character_narrative_kernel.h"
#include "application/evolution/context_presenter.h"
#include "application/evolution/evolution_action_extractor.h"
#include "application/evolution/evolution_gate_service.h"
#include "application/evolution/evolution_override_service.h"
#include "application/evolution/evolution_snapshot_service.h"
#include "application/governance/narrative_governance_service.h"
#include "application/memory/character_projection_service.h"
#include "application/memory/narrative_memory_service.h"
#include "application/narrative_engine/narrative_engine_read_facade.h"
#include "application/narrative_engine/story_phase_payload.h"
#include "application/ports/narrative_state_services.h"
#include "application/sandbox/sandbox_dialogue_service.h"
#include "application/snapshots/snapshot_service.h"
#include "application/worldline/unified_checkpoint_service.h"
#include "domain/evolution/evolution_reducer.h"
#include "infrastructure/persistence/repositories/book_extent_reads.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_governance_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"
#include "infrastructure/runtime/query/query_service.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/story_phase_sources.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces::providers {

namespace {

// A service that borrows its collaborators: the answer owns them (`keep`)
// for as long as any holder has the service.
template <typename Port, typename Impl, typename Keep>
std::shared_ptr<Port> owning(Impl* service, Keep keep) {
  // The collaborators sit inside the deleter, which runs `delete` first and is itself destroyed
  // later, so the service's destructor can still use them. The delete goes through Port*, so Port
  // needs a virtual destructor whenever Impl is a derived class. Anything a service borrows but
  // `keep` lacks would dangle once the builder returns.
  return std::shared_ptr<Port>(service, [keep = std::move(keep)](Port* doomed) { delete doomed; });
}

// Same ownership scheme as owning(), but typed as the implementation, because the projection
// builder needs that type for its collaborator pointer. Each call makes a separate service with
// its own repository pointer held in the deleter.
std::shared_ptr<application::memory::NarrativeMemoryServiceImpl> new_memory_service() {
  auto repository = get_narrative_memory_repository();
  auto* service = new application::memory::NarrativeMemoryServiceImpl(*repository);
  return std::shared_ptr<application::memory::NarrativeMemoryServiceImpl>(
      service,
      [repository](application::memory::NarrativeMemoryServiceImpl* doomed) { delete doomed; });
}

// The stored row already says "stopped"; the shared record is what the status
// answer and the worker's closing flush read, and the stop signal ends a
// step in flight, as the autopilot's own stop does.
void stop_book_for_governance(const std::string& novel_id) {
  // The record is updated before the signal goes out. In the other order the worker could end its
  // step and flush while the record still held the old status.
  runtime::update_shared_novel_state(
      novel_id, nlohmann::json{{"autopilot_status", "stopped"},
                               {"current_stage", "paused_for_review"},
                               {"audit_progress", "叙事治理发现严重结构风险，已暂停自动驾驶。"}});
  runtime::publish_stop_signal(novel_id);
}

}  // namespace

// The extractor gets a callback and no stored cast: the bible is fetched again on each call, so
// characters added later are seen. A novel without a bible gives an empty cast, not an error.
std::shared_ptr<application::ports::EvolutionActionExtractor> get_evolution_action_extractor() {
  // The state tree lists the bible's characters each chapter names.
  return std::make_shared<application::evolution::EvolutionActionExtractorImpl>(
      [](const std::string& novel_id) {
        std::vector<application::evolution::CastMember> cast;
        if (const auto bible = get_bible_repository()->get_by_novel_id(domain::NovelId(novel_id))) {
          for (const auto& character : bible->characters())
            cast.push_back({character.character_id().value(), character.name});
        }
        return cast;
      });
}

std::shared_ptr<application::ports::ContextPresenter> get_context_presenter() {
  return std::make_shared<application::evolution::ContextPresenterImpl>();
}

// The implementation borrows both the repository and the extractor, so both go into the tuple. The
// extractor is fetched by its own provider and belongs to this snapshot service alone.
std::shared_ptr<application::ports::EvolutionSnapshotService> get_evolution_snapshot_service() {
  auto snapshots = get_evolution_repository();
  auto extractor = get_evolution_action_extractor();
  return owning<application::ports::EvolutionSnapshotService>(
      new application::evolution::EvolutionSnapshotServiceImpl(*snapshots, *extractor),
      std::make_tuple(snapshots, extractor));
}

// This gate is given the unified characters beside the evolution store. Both are passed as
// pointers, and the tuple keeps both alive.
std::shared_ptr<application::ports::EvolutionGateService> get_evolution_gate_service() {
  auto snapshots = get_evolution_repository();
  auto characters = get_unified_character_repository();
  return owning<application::ports::EvolutionGateService>(
      new application::evolution::EvolutionGateServiceImpl(snapshots.get(), characters.get()),
      std::make_tuple(snapshots, characters));
}

std::shared_ptr<application::ports::EvolutionOverrideService> get_evolution_override_service() {
  auto snapshots = get_evolution_repository();
  return owning<application::ports::EvolutionOverrideService>(
      new application::evolution::EvolutionOverrideServiceImpl(*snapshots), snapshots);
}

// Only the planning storylines are optional: if they cannot be built, the service gets a null
// pointer for them, and the tuple merely holds an empty shared pointer. A failure of the
// governance store or the database is not caught and reaches the caller.
std::shared_ptr<application::ports::NarrativeGovernanceService> get_narrative_governance_service() {
  auto governance = get_governance_repository();
  std::shared_ptr<persistence::SqliteStorylineRepository> storylines;
  try {
    storylines = get_storyline_repository();
  } catch (const std::exception&) {
    // Without the planning storylines there is nothing to back-fill from.
  }
  application::governance::NarrativeGovernanceServiceImpl::Collaborators parts;
  parts.governance = governance.get();
  parts.planning_storylines = storylines.get();
  parts.db = &get_database();
  // This hook links a pause made by governance to the running book; without it the shared record
  // and the stop signal would not be touched from here.
  parts.on_paused = &stop_book_for_governance;
  return owning<application::ports::NarrativeGovernanceService>(
      new application::governance::NarrativeGovernanceServiceImpl(std::move(parts)),
      std::make_tuple(governance, storylines));
}

// The vector store is passed as a callback, so building this service does not build the store, and
// an exception from get_vector_store shows up when the callback is used. The chapter listener, by
// contrast, is read once, now.
std::shared_ptr<application::ports::UnifiedCheckpointService> get_unified_checkpoint_service() {
  auto foreshadowing = get_foreshadowing_repository();
  application::worldline::UnifiedCheckpointServiceImpl::Collaborators parts;
  parts.db = &get_database();
  parts.foreshadowing = foreshadowing.get();
  parts.vectors = [] { return get_vector_store(); };
  // Taken from whichever module manuscript() answers at this moment. A service built before the
  // process hands over its composed services keeps the fallback module's listener, so the handover
  // has to come first.
  parts.chapter_listener = manuscript().hooks().chapter_listener;
  return owning<application::ports::UnifiedCheckpointService>(
      new application::worldline::UnifiedCheckpointServiceImpl(std::move(parts)), foreshadowing);
}

// Wired like the checkpoint service: foreshadowing is kept by the deleter, the vector store is
// fetched on demand, and the chapter listener is fixed at build time, with the same need for an
// earlier handover of the process's services.
std::shared_ptr<application::ports::SnapshotService> get_snapshot_service() {
  auto foreshadowing = get_foreshadowing_repository();
  application::snapshots::SnapshotServiceImpl::Collaborators parts;
  parts.db = &get_database();
  parts.foreshadowing = foreshadowing.get();
  parts.vectors = [] { return get_vector_store(); };
  parts.chapter_listener = manuscript().hooks().chapter_listener;
  return owning<application::ports::SnapshotService>(
      new application::snapshots::SnapshotServiceImpl(std::move(parts)), foreshadowing);
}

// Each borrowed store appears three times: as a local shared pointer, as a raw pointer in the
// collaborators and in the tuple at the end. A new one needs all three; left out of the tuple it
// would be freed when this function returns while the kernel still points to it.
std::shared_ptr<application::ports::CharacterNarrativeKernel> get_character_narrative_kernel() {
  auto bible_service = get_bible_service();
  auto bibles = get_bible_repository();
  auto elements = get_chapter_element_repository();
  auto nodes = get_story_node_repository();
  auto triples = get_triple_repository();
  auto states = get_character_state_repository();
  auto debts = get_narrative_debt_repository();
  auto characters = get_unified_character_repository();
  application::character::CharacterNarrativeKernelImpl::Collaborators collaborators;
  collaborators.bible_service = bible_service.get();
  collaborators.bible_repository = bibles.get();
  collaborators.chapter_elements = elements.get();
  collaborators.story_nodes = nodes.get();
  collaborators.triples = triples.get();
  collaborators.character_states = states.get();
  collaborators.debts = debts.get();
  collaborators.unified_characters = characters.get();
  // The one collaborator missing from the tuple, since get_database() hands out a reference and
  // there is no ownership to share.
  collaborators.db = &get_database();
  return owning<application::ports::CharacterNarrativeKernel>(
      new application::character::CharacterNarrativeKernelImpl(collaborators),
      std::make_tuple(bible_service, bibles, elements, nodes, triples, states, debts, characters));
}

// Converting to the port type shares the same control block, so the deleter from
// new_memory_service still runs with the implementation's type and still holds the repository.
std::shared_ptr<application::ports::NarrativeMemoryService> get_narrative_memory_service() {
  return new_memory_service();
}

// Uses a memory service of its own, not one shared with callers of get_narrative_memory_service.
// Keeping `memory` in the tuple also keeps its repository, which hangs on that service's deleter.
std::shared_ptr<application::ports::CharacterProjectionService> get_character_projection_service() {
  auto memory = new_memory_service();
  auto characters = get_unified_character_repository();
  auto states = get_character_state_repository();
  auto triples = get_triple_repository();
  auto debts = get_narrative_debt_repository();
  application::memory::CharacterProjectionServiceImpl::Collaborators collaborators;
  collaborators.memory = memory.get();
  collaborators.unified_characters = characters.get();
  collaborators.character_states = states.get();
  collaborators.triples = triples.get();
  collaborators.debts = debts.get();
  return owning<application::ports::CharacterProjectionService>(
      new application::memory::CharacterProjectionServiceImpl(collaborators),
      std::make_tuple(memory, characters, states, triples, debts));
}

// With a single store to keep, the shared pointer itself serves as `keep` and no tuple is needed.
std::shared_ptr<application::ports::SandboxDialogueService> get_sandbox_dialogue_service() {
  auto events = get_narrative_event_repository();
  return owning<application::ports::SandboxDialogueService>(
      new application::sandbox::SandboxDialogueServiceImpl(*events), events);
}

// Two kinds of collaborators meet here. The bible service and the dialogues are raw pointers and
// must be in the tuple; the callbacks either fetch what they need when called or carry their own
// copy, so they need no entry there.
std::shared_ptr<application::ports::NarrativeEngineReadFacade> get_narrative_engine_read_facade() {
  auto bible_service = get_bible_service();
  auto dialogues = get_sandbox_dialogue_service();
  auto phase_sources = get_story_phase_sources();
  application::narrative_engine::NarrativeEngineReadFacadeImpl::Collaborators collaborators;
  // The query service is looked up on every call, and its answer is converted to the ordered JSON
  // type the facade's callback returns.
  collaborators.workbench_context = [](const std::string& novel_id) {
    return nlohmann::ordered_json(runtime::get_query_service()->get_workbench_context(novel_id));
  };
  // The phase sources are fetched once and captured by value, so each later resolution uses this
  // same set.
  collaborators.story_phase_resolver = [phase_sources](const std::string& novel_id) {
    return application::narrative_engine::resolve_story_phase_payload(novel_id, phase_sources);
  };
  // The bound the storylines were given when they were begun.
  collaborators.book_last_chapter = [](const std::string& novel_id) {
    return persistence::book_last_chapter(get_database(), novel_id);
  };
  // Factories, not instances: the facade gets an evolution repository or a presenter only when it
  // calls them, and a failure to build one appears at that point and not here.
  collaborators.evolution_repository_factory = [] { return get_evolution_repository(); };
  collaborators.context_presenter_factory = [] { return get_context_presenter(); };
  collaborators.bible_service = bible_service.get();
  collaborators.sandbox_dialogue_service = dialogues.get();
  // Keeping the dialogue service is enough to keep its event store, which its own deleter holds.
  return owning<application::ports::NarrativeEngineReadFacade>(
      new application::narrative_engine::NarrativeEngineReadFacadeImpl(std::move(collaborators)),
      std::make_tuple(bible_service, dialogues));
}

}  // namespace vellumor::interfaces::providers
