#include "interfaces/container/providers/narrative_state_providers.h"

#include "application/ports/narrative_state_services.h"
#include "domain/evolution/evolution_reducer.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

namespace {

constexpr const char* kNarrativeStateLater = "叙事状态与修订历史子系统";

template <typename T>
std::shared_ptr<T> narrative_state_unavailable(std::string_view provider) {
  return unavailable<T>(provider, kNarrativeStateLater);
}

}  // namespace

std::shared_ptr<domain::evolution::EvolutionReducer> get_evolution_reducer() {
  return std::make_shared<domain::evolution::EvolutionReducer>();
}

std::shared_ptr<application::ports::EvolutionActionExtractor> get_evolution_action_extractor() {
  // No collaborators.
  return narrative_state_unavailable<application::ports::EvolutionActionExtractor>("get_evolution_action_extractor");
}

std::shared_ptr<application::ports::ContextPresenter> get_context_presenter() {
  // No collaborators.
  return narrative_state_unavailable<application::ports::ContextPresenter>("get_context_presenter");
}

std::shared_ptr<application::ports::EvolutionSnapshotService> get_evolution_snapshot_service() {
  // Collaborators: evolution store, action extractor, reducer.
  return narrative_state_unavailable<application::ports::EvolutionSnapshotService>("get_evolution_snapshot_service");
}

std::shared_ptr<application::ports::EvolutionGateService> get_evolution_gate_service() {
  // Collaborators: evolution store, unified character store.
  return narrative_state_unavailable<application::ports::EvolutionGateService>("get_evolution_gate_service");
}

std::shared_ptr<application::ports::EvolutionOverrideService> get_evolution_override_service() {
  // Collaborator: evolution store.
  return narrative_state_unavailable<application::ports::EvolutionOverrideService>("get_evolution_override_service");
}

std::shared_ptr<application::ports::UnifiedCheckpointService> get_unified_checkpoint_service() {
  // Collaborators: database handle, chapter store, foreshadowing store.
  return narrative_state_unavailable<application::ports::UnifiedCheckpointService>("get_unified_checkpoint_service");
}

std::shared_ptr<application::ports::SnapshotService> get_snapshot_service() {
  // Collaborators: database handle, chapter store, foreshadowing store.
  return narrative_state_unavailable<application::ports::SnapshotService>("get_snapshot_service");
}

std::shared_ptr<application::ports::CharacterNarrativeKernel> get_character_narrative_kernel() {
  // Collaborators: bible service, bible, chapter element, story node, triple,
  // character state, narrative debt and unified character stores.
  return narrative_state_unavailable<application::ports::CharacterNarrativeKernel>("get_character_narrative_kernel");
}

std::shared_ptr<application::ports::NarrativeMemoryService> get_narrative_memory_service() {
  // Collaborator: narrative memory store.
  return narrative_state_unavailable<application::ports::NarrativeMemoryService>("get_narrative_memory_service");
}

std::shared_ptr<application::ports::CharacterProjectionService> get_character_projection_service() {
  // Collaborators: narrative memory service, unified character, character
  // state, triple and narrative debt stores.
  return narrative_state_unavailable<application::ports::CharacterProjectionService>(
      "get_character_projection_service");
}

std::shared_ptr<application::ports::SandboxDialogueService> get_sandbox_dialogue_service() {
  // Collaborator: narrative event store.
  return narrative_state_unavailable<application::ports::SandboxDialogueService>("get_sandbox_dialogue_service");
}

std::shared_ptr<application::ports::NarrativeEngineReadFacade> get_narrative_engine_read_facade() {
  // Collaborators: a story-phase resolver over a fresh novel service and
  // chapter store, get_evolution_repository and get_context_presenter as
  // factories, bible service, sandbox dialogue service.
  return narrative_state_unavailable<application::ports::NarrativeEngineReadFacade>(
      "get_narrative_engine_read_facade");
}

}  // namespace vellumor::interfaces::providers
