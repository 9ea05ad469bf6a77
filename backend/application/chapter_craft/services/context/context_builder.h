#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/services/context/context_budget_allocator.h"
#include "application/ports/generation_services.h"

namespace vellumor::domain {
class NovelRepository;
class ChapterRepository;
class ForeshadowingRepository;
class ChapterElementRepository;
class StorylineRepository;
class ConfluencePointRepository;
class PlotArcRepository;
class CausalEdgeRepository;
class CharacterStateRepository;
class NarrativeDebtRepository;
class VectorStore;
class EmbeddingService;
class StorylineManager;
namespace bible {
class BibleRepository;
class RelationshipEngine;
}  // namespace bible
}  // namespace vellumor::domain
namespace vellumor::persistence {
class SqliteTripleRepository;
class WorldbuildingRepository;
class SqliteEvolutionRepository;
}  // namespace vellumor::persistence

namespace vellumor::application::chapter_craft {

inline constexpr char kBeatFocusInstructionsNode[] = "beat-focus-instructions";
inline constexpr char kBeatPromptMarker[] = "━━━ 写前三问";

// Everything the builder may draw on; every member may be empty. The story
// slots (with the assembler, the memory engine and the character kernel
// behind them) come through `slot_sources`.
struct ContextBuilderCollaborators {
  // The novel's bible as its record map, or nullopt; may throw (logged).
  std::function<std::optional<nlohmann::ordered_json>(const std::string& novel_id)> read_bible;
  // The characters' voice and habit anchor section; may throw (reaches the caller).
  std::function<std::string(const std::string& novel_id)> voice_anchors;
  std::shared_ptr<ContextSlotSource> slot_sources;
  infrastructure::prompts::PromptRegistry* registry = nullptr;  // null: the process-wide library
  std::optional<PhaseThresholds> phase_thresholds;              // nullopt: from the prompt library
  std::function<std::string()> anti_ai_protocol;                // empty: the rules layer's default

  std::shared_ptr<domain::StorylineManager> storyline_manager;
  std::shared_ptr<domain::bible::RelationshipEngine> relationship_engine;
  std::shared_ptr<domain::VectorStore> vector_store;
  std::shared_ptr<domain::EmbeddingService> embedding_service;
  std::shared_ptr<domain::NovelRepository> novel_repository;
  std::shared_ptr<domain::ChapterRepository> chapter_repository;
  std::shared_ptr<domain::PlotArcRepository> plot_arc_repository;
  std::shared_ptr<domain::ForeshadowingRepository> foreshadowing_repository;
  std::shared_ptr<domain::StoryNodeRepository> story_node_repository;
  std::shared_ptr<domain::bible::BibleRepository> bible_repository;
  std::shared_ptr<domain::ChapterElementRepository> chapter_element_repository;
  std::shared_ptr<persistence::SqliteTripleRepository> triple_repository;
  std::shared_ptr<domain::StorylineRepository> storyline_repository;
  std::shared_ptr<domain::ConfluencePointRepository> confluence_point_repository;
  std::shared_ptr<persistence::WorldbuildingRepository> worldbuilding_repository;
  std::shared_ptr<persistence::SqliteEvolutionRepository> evolution_repository;
  // Handed on to the assembler and the character kernel only.
  std::shared_ptr<domain::CausalEdgeRepository> causal_edge_repository;
  std::shared_ptr<domain::CharacterStateRepository> character_state_repository;
  std::shared_ptr<domain::NarrativeDebtRepository> narrative_debt_repository;
};

// The one facade for a chapter prompt's story context and a chapter's beats.
// Owns its budget allocator; keeps no state between calls, so one builder may
// serve several threads.
class ContextBuilder : public ports::ContextBuilder {
 public:
  static constexpr int MAX_BEATS = 12;
  static constexpr int MIN_BEAT_WORDS = 350;
  // A chapter too short for this many beats of MIN_BEAT_WORDS lowers the
  // floor to its even share, so its split still yields several beats.
  static constexpr int kShortChapterBeats = 4;
  static constexpr int kRescaleToleranceWords = 200;

  explicit ContextBuilder(ContextBuilderCollaborators collaborators = {});

  std::string build_context(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      int max_tokens = 35000,
      const std::optional<nlohmann::ordered_json>& scene_director = std::nullopt) override;
  ports::StructuredContext build_structured_context(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      int max_tokens = 35000,
      const std::optional<nlohmann::ordered_json>& scene_director = std::nullopt) override;
  std::string build_voice_anchor_system_section(const std::string& novel_id) override;
  std::vector<Beat> magnify_outline_to_beats(const ports::MagnifyRequest& request) override;
  std::string build_beat_prompt(const Beat& beat, int beat_index, int total_beats,
                                const BeatBridge* bridge = nullptr) override;
  int estimate_tokens(std::string_view text) const override {
    return chapter_craft::estimate_tokens(text);
  }

  const ContextBudgetAllocator& budget_allocator() const { return allocator_; }
  const ContextBuilderCollaborators& collaborators() const { return collaborators_; }

 private:
  std::string bible_slice(const std::string& novel_id, int chapter_number,
                          const std::optional<nlohmann::ordered_json>& scene_director) const;

  ContextBuilderCollaborators collaborators_;
  ContextBudgetAllocator allocator_;
};

// The smallest beat of a chapter: MIN_BEAT_WORDS, or for a chapter shorter
// than kShortChapterBeats such beats its even share of them (at least 1).
int min_beat_words_for(int target_chapter_words);

// The count cap, minimum size and rescale steps of the magnification, on
// beats already projected. Exposed for their tests.
void shape_beats(std::vector<Beat>& beats, int target_chapter_words);

// The bible slice from a bible record map: the first 10 characters and the
// world settings the trigger words select (first 8). Empty when neither has
// a line.
std::string build_bible_slice(const nlohmann::ordered_json& bible, int chapter_number,
                              const std::vector<std::string>& trigger_keywords);

// A factory for the composition root: a builder over `collaborators`.
std::shared_ptr<ports::ContextBuilder> make_context_builder(
    ContextBuilderCollaborators collaborators);

}  // namespace vellumor::application::chapter_craft
