#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dtos/ghost_annotation.h"
#include "application/ports/autopilot_services.h"

namespace vellumor::domain::bible {
class BibleRepository;
}
namespace vellumor::domain {
class Novel;
struct ChapterState;
struct ConsistencyReport;
class ForeshadowingRepository;
class LLMService;
class NovelRepository;
class PlotArcRepository;
class StorylineManager;
}  // namespace vellumor::domain
namespace vellumor::application::ports {
class ConflictDetector;
class ContextBuilder;
class EvolutionGateService;
class StateExtractor;
}  // namespace vellumor::application::ports
namespace vellumor::application::chapter_craft {
class MemoryEngine;
class ThemeIntegrator;
}  // namespace vellumor::application::chapter_craft
namespace vellumor::application::audit {
class ClicheScanner;
}

namespace vellumor::application::workflows {

// The measured tension columns of one chapter row.
struct ChapterTensionRow {
  std::optional<double> tension_score;  // null or -1: not measured
  std::optional<double> plot_tension;
  std::optional<double> emotional_tension;
  std::optional<double> pacing_tension;
};

// The workflow's collaborators. The context builder and the model service
// are required; every other one may be absent.
struct AutoWorkflowCollaborators {
  std::shared_ptr<ports::ContextBuilder> context_builder;
  std::shared_ptr<domain::StorylineManager> storyline_manager;
  std::shared_ptr<domain::PlotArcRepository> plot_arc_repository;
  std::shared_ptr<domain::LLMService> llm;
  std::shared_ptr<domain::NovelRepository> novel_repository;
  // The tension columns of (novel, chapter number), nullopt without a row.
  std::function<std::optional<ChapterTensionRow>(const std::string&, int)> chapter_tension;
  std::shared_ptr<ports::StateExtractor> state_extractor;
  std::shared_ptr<domain::bible::BibleRepository> bible_repository;
  std::shared_ptr<domain::ForeshadowingRepository> foreshadowing_repository;
  // The novel's voice fingerprint map (with "metrics"), nullopt without one.
  std::function<std::optional<nlohmann::ordered_json>(const std::string&)> voice_fingerprint;
  std::shared_ptr<const audit::ClicheScanner> cliche_scanner;
  // A model service for a model-console profile id.
  std::function<std::shared_ptr<domain::LLMService>(const std::string&)> profile_llm;
  // The system text and user template of a prompt node ("" when missing);
  // default: the process's prompt library.
  std::function<std::pair<std::string, std::string>(const std::string&)> node_texts;
  // Renders a stage's contract ("script-generation", "prose-from-script")
  // with its variables into {system, user}; default: the prompt gateway.
  std::function<std::pair<std::string, std::string>(const std::string&,
                                                    const nlohmann::ordered_json&)>
      render_stage;
  // Ghost annotations of the outline against the bible; absent: none.
  std::shared_ptr<const ports::ConflictDetector> conflict_detector;
  // The fact lock of the prompt and the write-back after a chapter. Share it
  // with the context builder's slots, so what a chapter teaches it reaches the
  // next context without a second cache going stale.
  std::shared_ptr<chapter_craft::MemoryEngine> memory_engine;
  std::shared_ptr<ports::EvolutionGateService> evolution_gate;
  // Builds a theme integrator for set_genre; absent: no theme texts.
  std::function<std::shared_ptr<chapter_craft::ThemeIntegrator>()> theme_integrator_factory;
};

// The one chapter workflow of the desk, the hosted writer and the autopilot.
// One instance serves one generation at a time (not thread-safe).
class AutoNovelGenerationWorkflow final : public ports::AutoNovelGenerationWorkflow {
 public:
  // Throws std::invalid_argument when the context builder or the model
  // service is missing.
  explicit AutoNovelGenerationWorkflow(AutoWorkflowCollaborators parts);

  // A genre other than the current one replaces the theme texts.
  void set_genre(const std::optional<std::string>& genre) override;
  // set_genre with the book's own genre (its locked genre, else the one its
  // premise names); the chapter prompt calls it for its book.
  void use_book_genre(const std::string& novel_id);
  nlohmann::ordered_json prepare_chapter_generation(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::optional<nlohmann::ordered_json>& scene_director,
      bool allow_evolution_gate_bypass) override;
  nlohmann::ordered_json prepare_chapter_generation(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::optional<nlohmann::ordered_json>& scene_director, int max_tokens,
      bool allow_evolution_gate_bypass);
  nlohmann::ordered_json build_fallback_chapter_bundle(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::optional<nlohmann::ordered_json>& scene_director, int max_tokens = 20000) override;
  int target_words_per_chapter(const std::string& novel_id) override;
  ports::ChapterPrompt build_chapter_prompt(const ports::ChapterPromptRequest& request) override;
  nlohmann::ordered_json generate_chapter(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::optional<nlohmann::ordered_json>& scene_director,
      bool allow_evolution_gate_bypass) override;
  void generate_chapter_stream(const ports::ChapterStreamRequest& request,
                               const ports::StreamEventSink& emit) override;
  std::string suggest_outline(const std::string& novel_id, int chapter_number) override;
  nlohmann::ordered_json post_process_generated_chapter(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::string& content,
      const std::optional<nlohmann::ordered_json>& scene_director) override;

  // Texts of the bundle, each never failing.
  std::string storyline_context(const std::string& novel_id, int chapter_number);
  std::string plot_tension(const std::string& novel_id, int chapter_number);
  std::string style_summary(const std::string& novel_id);

  // The prose after reasoning clean-up and, when the novel asks for it,
  // joining of short inline fragments.
  std::string finalize_chapter_body_text(const std::string& novel_id, const std::string& raw);

  // Remembered by generate_chapter only.
  const std::string& current_novel_id() const { return current_novel_id_; }
  int current_chapter_number() const { return current_chapter_number_; }

 private:
  std::string voice_anchors_or_empty(const std::string& novel_id, const char* warning);
  struct PostProcessed;
  // `store`: apply the chapter state and teach the memory (false: the checks
  // only, for a draft).
  PostProcessed post_process(const std::string& novel_id, int chapter_number,
                             const std::string& outline, const std::string& content,
                             const std::optional<nlohmann::ordered_json>& scene_director,
                             bool store = true);
  std::vector<chapter_craft::GhostAnnotation> ghost_annotations(
      const std::string& novel_id, const std::string& outline,
      const std::optional<nlohmann::ordered_json>& scene_director);
  domain::ConsistencyReport consistency_report(const std::string& novel_id,
                                               const domain::ChapterState& state);

  AutoWorkflowCollaborators parts_;
  std::string current_novel_id_;
  int current_chapter_number_ = 0;
  std::optional<std::string> genre_;
  std::shared_ptr<chapter_craft::ThemeIntegrator> theme_;
};

// The book's genre for its theme texts: the locked genre, else the one its
// premise names; nullopt when neither.
std::optional<std::string> book_genre(const domain::Novel& novel);

// Layer 1, "=== RECENT CHAPTERS ===" with layer 2, "=== VECTOR RECALL ===" with
// layer 3; both headers even for empty layers.
std::string assemble_chapter_bundle_context_text(const std::string& layer1,
                                                 const std::string& layer2,
                                                 const std::string& layer3);

}  // namespace vellumor::application::workflows
