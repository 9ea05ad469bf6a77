#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "application/ports/narrative_state_services.h"

namespace vellumor::persistence {
class SqliteEvolutionRepository;
}  // namespace vellumor::persistence

namespace vellumor::application {
class BibleService;
}  // namespace vellumor::application

namespace vellumor::application::narrative_engine {

// The read models of the narrative-engine views, assembled from what other
// parts keep: the workbench context, the story phase, the evolution
// snapshots, the bible and the manuscript's dialogue lines. Built per
// request; holds no shared state.
class NarrativeEngineReadFacadeImpl final : public ports::NarrativeEngineReadFacade {
 public:
  // Every collaborator is optional. The borrowed services must outlive the
  // facade.
  struct Collaborators {
    // The novel's workbench context map (storylines, plot_arc, chronicles,
    // foreshadow_ledger, chapters_digest, confluence_points when present).
    std::function<nlohmann::ordered_json(const std::string& novel_id)> workbench_context;
    // The story-phase payload of a novel.
    std::function<nlohmann::ordered_json(const std::string& novel_id)> story_phase_resolver;
    // The book's last chapter (its planned length, or more when it already
    // holds more chapters); 0 when unknown. Optional.
    std::function<int(const std::string& novel_id)> book_last_chapter;
    std::function<std::shared_ptr<persistence::SqliteEvolutionRepository>()>
        evolution_repository_factory;
    std::function<std::shared_ptr<ports::ContextPresenter>()> context_presenter_factory;
    BibleService* bible_service = nullptr;
    ports::SandboxDialogueService* sandbox_dialogue_service = nullptr;
  };

  explicit NarrativeEngineReadFacadeImpl(Collaborators collaborators)
      : c_(std::move(collaborators)) {}

  // Throws what the workbench context throws; a missing context or phase
  // reader throws std::logic_error.
  nlohmann::ordered_json get_story_evolution_read_model(const std::string& novel_id) override;
  // Throws std::logic_error "persona voice dependencies not injected"
  // without the bible or sandbox service, ports::NarrativeReadRefusal
  // "bible_not_found" / "character_not_found", and what the dialogue read
  // throws.
  nlohmann::ordered_json get_persona_voice_read_model(const std::string& novel_id,
                                                      const std::string& character_id) override;

 private:
  nlohmann::ordered_json evolution_surface(const std::string& novel_id);

  Collaborators c_;
};

// Estimated storyline ranges never run past the book: an end after
// `last_chapter` becomes `last_chapter`, and a start after the end the end.
// Nothing changes when `last_chapter` is below 1 (unknown).
void clamp_storyline_ranges(nlohmann::ordered_json& storylines, int last_chapter);

}  // namespace vellumor::application::narrative_engine
