/*
 * Builds the engine-side services: checkpoint manager, quality guardrail, guardrail run and the
 * pipeline's evolution gate. Each call constructs a new object over what the other providers
 * supply. The guardrail run is wired with functions, and the evolution gate carries the repository
 * it borrows inside its deleter.
 */
#include "interfaces/container/providers/kernel_providers.h"

#include "application/bible/bible_service.h"
#include "application/evolution/evolution_gate_service.h"
#include "application/ports/analysis_services.h"
#include "engine/core/character/character_mask.h"
#include "engine/runtime/analysis/guardrail_run.h"
#include "engine/runtime/checkpoint_manager.h"
#include "engine/runtime/guardrails/quality_guardrail.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces::providers {

namespace {

// The bible characters' profiles as the guardrail's masks.
std::vector<engine::CharacterMask> guardrail_bible_masks(const std::string& novel_id) {
  std::vector<engine::CharacterMask> masks;
  const auto bible = get_bible_service()->load_bible(novel_id);
  // A novel without a bible gives an empty list, not an error.
  if (!bible) return masks;
  for (const auto& character : bible->characters())
    masks.push_back(engine::analysis::mask_of_bible_character(character));
  return masks;
}

}  // namespace

std::shared_ptr<engine::CheckpointManager> get_checkpoint_manager() {
  return std::make_shared<engine::CheckpointManager>(get_checkpoint_store());
}

std::shared_ptr<engine::guardrails::QualityGuardrail> get_quality_guardrail() {
  return std::make_shared<engine::guardrails::QualityGuardrail>();
}

std::shared_ptr<engine::analysis::GuardrailRun> get_guardrail_run() {
  // The last two arguments are function addresses, so the guardrail and the masks are produced
  // when the run calls them, and the bible is read at that time.
  return std::make_shared<engine::analysis::GuardrailRun>(
      get_cast_service(), &get_quality_guardrail, &guardrail_bible_masks);
}

std::shared_ptr<application::ports::EvolutionGateService> get_pipeline_evolution_gate() {
  auto snapshots = get_evolution_repository();
  auto* gate = new application::evolution::EvolutionGateServiceImpl(snapshots.get(), nullptr);
  // The gate holds only a raw pointer to the repository. Capturing snapshots in the deleter keeps
  // the repository alive until after the gate is deleted; a plain shared_ptr to the gate would let
  // it go when this function returns. The deletion goes through the interface type, which
  // therefore needs a virtual destructor.
  return std::shared_ptr<application::ports::EvolutionGateService>(
      gate, [snapshots](application::ports::EvolutionGateService* doomed) { delete doomed; });
}

}  // namespace vellumor::interfaces::providers
