#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "application/ports/autopilot_services.h"

namespace vellumor::domain::bible {
class BibleRepository;
}
namespace vellumor::domain {
struct ChapterState;
class ForeshadowingRepository;
class LLMService;
class NovelRepository;
class PlotArcRepository;
class StorylineManager;
}  // namespace vellumor::domain
namespace vellumor::application::ports {
class ContextBuilder;
class EvolutionGateService;
class StateExtractor;
class StateUpdater;
}  // namespace vellumor::application::ports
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

// Seams of collaborators that later subsystems provide. Each is optional:
// absent, its step is skipped with a log line.
class ChapterConflictDetector {
 public:
  virtual ~ChapterConflictDetector() = default;
  // GhostAnnotation maps for the outline; never throws.
  virtual nlohmann::ordered_json detect(const std::string& outline, const nlohmann::ordered_json& entity_states,
                                        const nlohmann::ordered_json& name_to_entity_id,
                                        const std::optional<nlohmann::ordered_json>& scene_director) = 0;
};
class ChapterMemoryEngine {
 public:
  virtual ~ChapterMemoryEngine() = default;
  virtual std::string build_fact_lock_section(const std::string& novel_id, int chapter_number) = 0;
  virtual std::string get_completed_beats_section(const std::string& novel_id) = 0;
  virtual std::string get_revealed_clues_section(const std::string& novel_id) = 0;
  // {new_beats, new_clues, violations, errors}.
  virtual nlohmann::ordered_json update_from_chapter(const std::string& novel_id, int chapter_number,
                                                     const std::string& content, const std::string& outline) = 0;
};
class ChapterThemeIntegrator {
 public:
  virtual ~ChapterThemeIntegrator() = default;
  virtual bool initialize(const std::optional<std::string>& genre) = 0;
  virtual std::string build_system_persona() = 0;
  virtual std::string build_writing_rules() = 0;
  virtual std::string build_format_rules() = 0;
  virtual std::string build_beat_enhancement(const std::string& beat_description, const std::string& beat_focus,
                                             int chapter_number, const std::string& outline) = 0;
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
  std::shared_ptr<ports::StateUpdater> state_updater;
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
  std::function<std::pair<std::string, std::string>(const std::string&, const nlohmann::ordered_json&)> render_stage;
  std::shared_ptr<ChapterConflictDetector> conflict_detector;
  std::shared_ptr<ChapterMemoryEngine> memory_engine;
  std::shared_ptr<ports::EvolutionGateService> evolution_gate;
  // Builds a theme integrator for set_genre; absent: no theme texts.
  std::function<std::shared_ptr<ChapterThemeIntegrator>()> theme_integrator_factory;
};

// The one chapter workflow of the desk, the hosted writer and the autopilot.
// One instance serves one generation at a time (not thread-safe).
class AutoNovelGenerationWorkflow final : public ports::AutoNovelGenerationWorkflow {
 public:
  // Throws std::invalid_argument when the context builder or the model
  // service is missing.
  explicit AutoNovelGenerationWorkflow(AutoWorkflowCollaborators parts);

  void set_genre(const std::optional<std::string>& genre) override;
  nlohmann::ordered_json prepare_chapter_generation(const std::string& novel_id, int chapter_number,
                                                    const std::string& outline,
                                                    const std::optional<nlohmann::ordered_json>& scene_director,
                                                    bool allow_evolution_gate_bypass) override;
  nlohmann::ordered_json prepare_chapter_generation(const std::string& novel_id, int chapter_number,
                                                    const std::string& outline,
                                                    const std::optional<nlohmann::ordered_json>& scene_director,
                                                    int max_tokens, bool allow_evolution_gate_bypass);
  nlohmann::ordered_json build_fallback_chapter_bundle(const std::string& novel_id, int chapter_number,
                                                       const std::string& outline,
                                                       const std::optional<nlohmann::ordered_json>& scene_director,
                                                       int max_tokens = 20000) override;
  int target_words_per_chapter(const std::string& novel_id) override;
  ports::ChapterPrompt build_chapter_prompt(const ports::ChapterPromptRequest& request) override;
  nlohmann::ordered_json generate_chapter(const std::string& novel_id, int chapter_number, const std::string& outline,
                                          const std::optional<nlohmann::ordered_json>& scene_director,
                                          bool allow_evolution_gate_bypass) override;
  void generate_chapter_stream(const ports::ChapterStreamRequest& request, const ports::StreamEventSink& emit) override;
  std::string suggest_outline(const std::string& novel_id, int chapter_number) override;
  nlohmann::ordered_json post_process_generated_chapter(
      const std::string& novel_id, int chapter_number, const std::string& outline, const std::string& content,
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
  nlohmann::ordered_json ghost_annotations(const std::string& novel_id, const std::string& outline,
                                           const std::optional<nlohmann::ordered_json>& scene_director);
  nlohmann::ordered_json consistency_report(const std::string& novel_id, const domain::ChapterState& state);

  AutoWorkflowCollaborators parts_;
  std::string current_novel_id_;
  int current_chapter_number_ = 0;
  std::optional<std::string> genre_;
  std::shared_ptr<ChapterThemeIntegrator> theme_;
};

// Layer 1, "=== RECENT CHAPTERS ===" with layer 2, "=== VECTOR RECALL ===" with
// layer 3; both headers even for empty layers.
std::string assemble_chapter_bundle_context_text(const std::string& layer1, const std::string& layer2,
                                                 const std::string& layer3);

}  // namespace vellumor::application::workflows
