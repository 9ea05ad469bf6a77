#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The events and the bundle are JSON values; every layer precompiles this header.
#include <nlohmann/json.hpp>

namespace vellumor::domain {
class LLMService;
}

// The autopilot subsystem's services.
namespace vellumor::application::ports {

// Receives one event of a stream; false asks the producer to stop (the
// client is gone), after which it sends nothing more.
using StreamEventSink = std::function<bool(const nlohmann::ordered_json& event)>;

// What the interactive chapter road asks of one chapter.
struct ChapterStreamRequest {
  std::string novel_id;
  int chapter_number = 0;
  std::string outline;
  // The scene director's result as the author's client sent it; absent when none.
  std::optional<nlohmann::ordered_json> scene_director_result;
  std::optional<std::string> regeneration_guidance;  // what a rewrite should improve
  bool allow_evolution_gate_bypass =
      false;                              // the author confirmed writing despite blocking findings
  std::optional<std::string> profile_id;  // model console profile instead of the active one
  // Author-supplied templates of the script and the script-to-prose steps.
  // Their placeholders are filled by plain "{{name}}" substitution from the
  // stage's variables and `prompt_variables` over them — never by a template
  // engine: no expressions, includes, filters or file access.
  std::optional<std::string> script_prompt_template;
  std::optional<std::string> prose_prompt_template;
  std::optional<nlohmann::ordered_json> prompt_variables;  // name -> text, number or boolean
};

// What one prose call of a chapter is built from: the bundle's texts, the
// outline and, in beat mode (a non-blank `beat_prompt`), one beat. The novel
// and chapter are the caller's, so that a beat writer's prompt carries the
// fact lock and the opening principles of chapters 1 to 3.
struct ChapterPromptRequest {
  std::string novel_id;
  int chapter_number = 0;
  std::string context;
  std::string outline;
  std::string storyline_context;
  std::string plot_tension;
  std::string style_summary;
  std::optional<std::string> beat_prompt;
  std::optional<int> beat_index;  // from 0
  std::optional<int> total_beats;
  std::optional<int> beat_target_words;
  // The book's chapter length, asked for when the chapter is written in one
  // piece; unset, the rule names the generic 3000-4000.
  std::optional<int> chapter_target_words;
  std::string voice_anchors;
  std::string chapter_draft_so_far;
};

// The system and user texts of one prose call.
struct ChapterPrompt {
  std::string system;
  std::string user;
};

// Plans, writes, checks and stores chapters for the autopilot and the
// interactive chapter road. A new instance per request; not shared between
// threads.
class AutoNovelGenerationWorkflow {
 public:
  virtual ~AutoNovelGenerationWorkflow() = default;

  // Records the novel's genre for the theme texts of later prompts.
  virtual void set_genre(const std::optional<std::string>& genre) = 0;

  // The bundle without the evolution gate (first six keys), for a caller
  // whose prepare_chapter_generation failed for another reason. Only a
  // failure of the context builder reaches the caller.
  virtual nlohmann::ordered_json build_fallback_chapter_bundle(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::optional<nlohmann::ordered_json>& scene_director, int max_tokens = 20000) = 0;

  // The prompt of one prose call. Never throws for a missing optional part.
  virtual ChapterPrompt build_chapter_prompt(const ChapterPromptRequest& request) = 0;

  // Both stages in one go: {content, consistency_report, context_used,
  // token_count, ghost_annotations, style_warnings}. Throws
  // std::invalid_argument "章节号须从 1 起，请选择一个已有的章节后再试", "outline cannot
  // be empty" or "生成的正文为空，请点「重试」；若一再出现，请检查模型设置或换一个模型", and the
  // failures of the bundle, the prompts and the model.
  virtual nlohmann::ordered_json generate_chapter(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::optional<nlohmann::ordered_json>& scene_director,
      bool allow_evolution_gate_bypass) = 0;

  // The after-chapter checks of a written chapter: {style_warnings,
  // chapter_state, consistency_report, ghost_annotations, memory_delta}.
  // Never throws: each step falls back to its empty value.
  virtual nlohmann::ordered_json post_process_generated_chapter(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::string& content, const std::optional<nlohmann::ordered_json>& scene_director) = 0;

  // The chapter bundle: `context`, `storyline_context`, `plot_tension`,
  // `style_summary`, `voice_anchors` (texts), `genre_opening_profile`,
  // `genre_reader_contract`, `genre_rhythm_constraints` (objects), each
  // possibly absent. Throws with "evolution_gate_blocked: …" when the story
  // evolution gate blocks and `allow_evolution_gate_bypass` is off.
  virtual nlohmann::ordered_json prepare_chapter_generation(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::optional<nlohmann::ordered_json>& scene_director,
      bool allow_evolution_gate_bypass) = 0;

  // The novel's words per chapter, clamped; 2500 when it cannot be read.
  virtual int target_words_per_chapter(const std::string& novel_id) = 0;

  // Streams the chapter's events ("phase", "chunk", "done"; one "error"
  // frame ends it at the first failure). Never throws: failures are frames.
  // Stores nothing: the result is a draft until the caller saves it.
  virtual void generate_chapter_stream(const ChapterStreamRequest& request,
                                       const StreamEventSink& emit) = 0;

  // A numbered point outline of one to six lines for the chapter;
  // seed_chapter_outline when the context or the model fails, or the answer
  // is empty or structured data. Never throws.
  virtual std::string suggest_outline(const std::string& novel_id, int chapter_number) = 0;
};

// One small direct model call of the autopilot's writing road: an AI
// invocation of `operation` over the prompt node `node_key`.
struct AutopilotHelperRequest {
  std::string novel_id;
  std::string stage;
  std::string operation;
  std::string node_key;
  nlohmann::ordered_json explicit_variables = nlohmann::ordered_json::object();
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  nlohmann::ordered_json config = nlohmann::ordered_json::object();  // generation settings
};

// Small direct calls of the autopilot. `invoke_text` makes sure the
// invocation contract of the operation and node exists, runs the call
// without a review pause and answers the accepted text (empty when none).
// Throws when the contract cannot be ensured or the invocation does not
// complete.
class AutopilotHelperInvoker {
 public:
  virtual ~AutopilotHelperInvoker() = default;
  virtual std::string invoke_text(const AutopilotHelperRequest& request) = 0;
};

// Builds a helper invoker over the given model service (null: the
// factory's own choice). Installed by the autopilot in each process.
using AutopilotHelperInvokerFactory =
    std::function<std::shared_ptr<AutopilotHelperInvoker>(std::shared_ptr<domain::LLMService>)>;

// The outline a chapter gets when no model outline is available.
inline std::string seed_chapter_outline(int chapter_number) {
  return "第" + std::to_string(chapter_number) +
         "章：承接前情，推进主线与人物节拍；保持人设与叙事节奏一致。";
}

}  // namespace vellumor::application::ports
