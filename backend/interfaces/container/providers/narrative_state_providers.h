#pragma once

#include <memory>

// The narrative state and revision history subsystem's services. Each call
// builds a new object.
namespace vellumor::domain::evolution {
class EvolutionReducer;
}
namespace vellumor::application::ports {
class CharacterNarrativeKernel;
class CharacterProjectionService;
class ContextPresenter;
class EvolutionActionExtractor;
class EvolutionGateService;
class EvolutionOverrideService;
class EvolutionSnapshotService;
class NarrativeEngineReadFacade;
class NarrativeGovernanceService;
class NarrativeMemoryService;
class SandboxDialogueService;
class SnapshotService;
class UnifiedCheckpointService;
}  // namespace vellumor::application::ports

namespace vellumor::interfaces::providers {

std::shared_ptr<application::ports::EvolutionActionExtractor> get_evolution_action_extractor();
std::shared_ptr<application::ports::ContextPresenter> get_context_presenter();
std::shared_ptr<application::ports::EvolutionSnapshotService> get_evolution_snapshot_service();
std::shared_ptr<application::ports::EvolutionGateService> get_evolution_gate_service();
std::shared_ptr<application::ports::EvolutionOverrideService> get_evolution_override_service();
// Governance over the process's database; a pause it makes also stops the
// book in the shared record and signals the running autopilot.
std::shared_ptr<application::ports::NarrativeGovernanceService> get_narrative_governance_service();
std::shared_ptr<application::ports::UnifiedCheckpointService> get_unified_checkpoint_service();
std::shared_ptr<application::ports::SnapshotService> get_snapshot_service();
std::shared_ptr<application::ports::CharacterNarrativeKernel> get_character_narrative_kernel();
std::shared_ptr<application::ports::NarrativeMemoryService> get_narrative_memory_service();
std::shared_ptr<application::ports::CharacterProjectionService> get_character_projection_service();
std::shared_ptr<application::ports::SandboxDialogueService> get_sandbox_dialogue_service();
std::shared_ptr<application::ports::NarrativeEngineReadFacade> get_narrative_engine_read_facade();

}  // namespace vellumor::interfaces::providers
