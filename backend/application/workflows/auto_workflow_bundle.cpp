// The first half of the chapter workflow: the chapter bundle and its
// planning signals.

#include <cmath>
#include <stdexcept>
#include <vector>

#include "application/chapter_craft/services/style_summary.h"
#include "application/chapter_craft/theme/theme_integrator.h"
#include "application/novels/chapter_target_limits.h"
#include "application/novels/length_tiers.h"
#include "application/ports/generation_services.h"
#include "application/ports/narrative_state_services.h"
#include "application/workflows/auto_novel_generation_workflow.h"
#include "application/workflows/chapter_prompt_texts.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/novel/novel.h"
#include "domain/novel/novel_repository.h"
#include "domain/storyline/storyline_manager.h"
#include "domain/tension/plot_arc_repository.h"
#include "domain/tension/tension_level.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::workflows {

namespace {

using Json = nlohmann::ordered_json;

// The logger is fetched on the first call and then kept in the function-local static.
// generation_log() passes the same name, so both halves of the workflow log under one logger.
auto& bundle_log() {
  static auto log = logging::get_logger("application.workflows.auto_novel_generation");
  return log;
}

// llround rounds halves away from zero, so 72.5 becomes "73". Going through an integer also avoids
// the six decimals std::to_string prints for a double.
std::string whole_number(double value) {
  return std::to_string(static_cast<long long>(std::llround(value)));
}

// The gate block in front of the context, and the messages that block.
struct GateReading {
  // Newline-joined text that prepare_chapter_generation() puts in front of the context.
  std::string block;
  // Holds every blocking message, without the cap the block has. Being non-empty is what stops a
  // chapter; the pass flag in the block is just text for the model.
  std::vector<std::string> blocking_messages;
};

// A missing is_pass reads as a pass, and missing or non-array lists are skipped. A field of the
// wrong type makes value() throw, and the caller then treats the gate as not run.
GateReading read_gate_report(const Json& report) {
  GateReading reading;
  std::vector<std::string> lines{
      "=== EVOLUTION GATE ===",
      std::string("pass=") + (report.value("is_pass", true) ? "True" : "False")};
  int blocking_lines = 0;
  if (report.contains("violations") && report["violations"].is_array()) {
    for (const Json& violation : report["violations"]) {
      // The object test comes first because value() throws on anything that is not an object.
      if (!violation.is_object() || violation.value("level", "") != "blocking") continue;
      const std::string message = violation.value("message", "");
      reading.blocking_messages.push_back(message);
      // The counter is compared before it grows, so counts 0 to 5 print. With eight blocking
      // violations the block lists six, while blocking_messages holds all eight.
      if (blocking_lines++ < 6)
        lines.push_back("- BLOCKING " + violation.value("type", "") + ": " + message);
    }
  }
  if (report.contains("required_continuations") && report["required_continuations"].is_array()) {
    int count = 0;
    for (const Json& item : report["required_continuations"]) {
      if (count++ >= 6) break;
      // Entries that are not strings are written as their JSON text, so structured requirements
      // still reach the prompt.
      lines.push_back("- REQUIRED: " + (item.is_string() ? item.get<std::string>() : item.dump()));
    }
  }
  reading.block = text::join(lines, "\n");
  return reading;
}

}  // namespace

// Layer 1 goes first without a header. An empty layer 2 or 3 still leaves its header behind. The
// normal and the fallback bundle both use this, which keeps their contexts in one layout.
std::string assemble_chapter_bundle_context_text(const std::string& layer1,
                                                 const std::string& layer2,
                                                 const std::string& layer3) {
  return layer1 + "\n\n=== " + std::string(kChapterContextLayer2Header) + " ===\n" + layer2 +
         "\n\n=== " + std::string(kChapterContextLayer3Header) + " ===\n" + layer3;
}

AutoNovelGenerationWorkflow::AutoNovelGenerationWorkflow(AutoWorkflowCollaborators parts)
    : parts_(std::move(parts)) {
  // The methods use the context builder and the model without a null check, so a workflow lacking
  // either must not come into being. The checks read parts_ because parts has already been moved
  // from.
  if (!parts_.context_builder) throw std::invalid_argument("context_builder is required");
  if (!parts_.llm) throw std::invalid_argument("llm_service is required");
  if (!parts_.state_extractor) {
    VLOG_DEBUG(bundle_log(), "StateExtractor not provided; chapter states stay empty");
  }
}

// An unchanged genre returns early once a theme is loaded, but is tried again if the last attempt
// left none and a factory exists. theme_ is cleared before loading, so a failed attempt leaves no
// theme rather than the previous book's.
void AutoNovelGenerationWorkflow::set_genre(const std::optional<std::string>& genre) {
  // One instance may serve several books (the worker's serves all): a new
  // genre replaces the previous book's theme texts instead of keeping them.
  if (genre == genre_ && (theme_ || !parts_.theme_integrator_factory)) return;
  genre_ = genre;
  theme_.reset();
  if (!parts_.theme_integrator_factory) return;
  try {
    auto integrator = parts_.theme_integrator_factory();
    // The view borrows the characters of genre, which outlives the initialize() call. A book
    // without a genre passes nullopt, not an empty string.
    const std::optional<std::string_view> wanted =
        genre ? std::optional<std::string_view>(*genre) : std::optional<std::string_view>();
    // A null integrator or a false result leaves theme_ empty, and the next call with this genre
    // tries again.
    if (integrator && integrator->initialize(wanted)) {
      theme_ = std::move(integrator);
      VLOG_INFO(bundle_log(), "Theme 集成器已初始化，题材: {}", genre.value_or("default"));
    }
  } catch (const std::exception& error) {
    VLOG_WARN(bundle_log(), "Theme 集成器初始化失败: {}", text::error_text(error));
  }
}

// The locked genre wins, and the premise is parsed only when the locked one is blank. The result
// is either a non-empty stripped string or nullopt, so set_genre() never gets "" from here.
std::optional<std::string> book_genre(const domain::Novel& novel) {
  std::string genre = text::strip(novel.generation_prefs.locked_genre);
  if (genre.empty()) genre = text::strip(parse_genre_world_from_premise(novel.premise).genre);
  return genre.empty() ? std::nullopt : std::optional<std::string>(std::move(genre));
}

// A novel that isn't found and a failed read end differently: the first passes nullopt to
// set_genre(), which switches to the default theme, while the second leaves the current theme
// alone.
void AutoNovelGenerationWorkflow::use_book_genre(const std::string& novel_id) {
  if (!parts_.novel_repository || !parts_.theme_integrator_factory) return;
  std::optional<std::string> genre;
  try {
    if (const auto novel = parts_.novel_repository->get_by_id(domain::NovelId(novel_id)))
      genre = book_genre(*novel);
  } catch (const std::exception& error) {
    VLOG_WARN(bundle_log(), "读取作品题材失败，沿用当前题材 novel={}: {}", novel_id,
              text::error_text(error));
    // genre is still nullopt here, so going on to set_genre() would drop the theme in use because
    // of a passing read error.
    return;
  }
  set_genre(genre);
}

// Gives a fixed sentence instead of throwing. "Unavailable" stands for a missing manager or a
// failed read, "No active storylines" for a read that worked but matched nothing.
std::string AutoNovelGenerationWorkflow::storyline_context(const std::string& novel_id,
                                                           int chapter_number) {
  if (!parts_.storyline_manager) return "Storyline context unavailable";
  try {
    std::vector<std::string> sections;
    for (const auto& storyline :
         parts_.storyline_manager->repository().get_by_novel_id(domain::NovelId(novel_id))) {
      if (storyline.status != domain::StorylineStatus::kActive) continue;
      // Both ends are inclusive: a storyline estimated for chapters 5 to 12 is kept for 5 and 12
      // and dropped for 13.
      if (chapter_number < storyline.estimated_chapter_start ||
          chapter_number > storyline.estimated_chapter_end)
        continue;
      sections.push_back(domain::StorylineManager::context_of(storyline));
    }
    if (sections.empty()) return "No active storylines for this chapter";
    return text::join(sections, "\n\n");
  } catch (const std::exception& error) {
    VLOG_WARN(bundle_log(), "Failed to get storyline context: {}", text::error_text(error));
    return "Storyline context unavailable";
  }
}

// Collects the lines from independent sources: the arc's expected level and next anchor, the
// previous chapter's scores, and a directive. Each read has its own guard, so a failure costs its
// own remaining lines and the others still appear.
std::string AutoNovelGenerationWorkflow::plot_tension(const std::string& novel_id,
                                                      int chapter_number) {
  std::vector<std::string> lines;
  if (parts_.plot_arc_repository) {
    try {
      const auto arc = parts_.plot_arc_repository->get_by_novel_id(domain::NovelId(novel_id));
      // An arc without key points counts as no arc and adds no expected level.
      if (arc && !arc->key_points.empty()) {
        const domain::TensionLevel level = arc->get_expected_tension(chapter_number);
        lines.push_back("预设期望张力等级：" +
                        std::to_string(arc->get_expected_tension_100(chapter_number)) + "/100（" +
                        std::string(domain::display_name(level)) + "）");
        if (const auto next = arc->get_next_plot_point(chapter_number)) {
          lines.push_back("下一个锚点：第" + std::to_string(next->chapter_number()) + "章 - " +
                          next->description());
        }
      }
    } catch (const std::exception& error) {
      VLOG_WARN(bundle_log(), "Failed to get plot arc tension: {}", text::error_text(error));
    }
  }
  // Stays empty unless the previous chapter has a usable score; the adjustment directive below
  // depends on it.
  std::optional<double> previous;
  if (chapter_number > 1 && parts_.chapter_tension) {
    try {
      const auto row = parts_.chapter_tension(novel_id, chapter_number - 1);
      // A score of -1 is treated like a missing one, while 0 is a real score and is reported.
      if (row && row->tension_score && *row->tension_score != -1) {
        previous = *row->tension_score;
        lines.push_back("前章（第" + std::to_string(chapter_number - 1) + "章）实际张力评分：" +
                        whole_number(*previous) +
                        "/100（情节=" + whole_number(row->plot_tension.value_or(0)) +
                        " 情绪=" + whole_number(row->emotional_tension.value_or(0)) +
                        " 节奏=" + whole_number(row->pacing_tension.value_or(0)) + "）");
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(bundle_log(), "previous chapter tension unreadable: {}", text::error_text(error));
    }
  }
  // The opening directive takes precedence over the adjustment. Chapter 2 after a chapter scored
  // 80 still shows that score, but gets the opening directive; from chapter 4 on the score
  // decides.
  if (chapter_number >= 1 && chapter_number <= 3) {
    lines.push_back(opening_tension_directive(chapter_number));
  } else if (previous) {
    if (std::string directive = tension_adjustment_directive(*previous); !directive.empty()) {
      lines.push_back(std::move(directive));
    }
  }
  // Chapters 1 to 3 always have a directive line, so this sentence appears for other chapters when
  // neither arc, score nor directive gave anything.
  return lines.empty() ? "No plot arc defined" : text::join(lines, "\n");
}

// A missing source, a missing fingerprint and a failed read all give "", and only the failed read
// is logged.
std::string AutoNovelGenerationWorkflow::style_summary(const std::string& novel_id) {
  if (!parts_.voice_fingerprint) return "";
  try {
    const auto fingerprint = parts_.voice_fingerprint(novel_id);
    if (!fingerprint) return "";
    return chapter_craft::build_style_summary(&*fingerprint);
  } catch (const std::exception& error) {
    VLOG_WARN(bundle_log(), "Failed to get style summary: {}", text::error_text(error));
    return "";
  }
}

// Both bundle builders call this with their own warning text, which tells in the log which bundle
// went without anchors.
std::string AutoNovelGenerationWorkflow::voice_anchors_or_empty(const std::string& novel_id,
                                                                const char* warning) {
  try {
    return parts_.context_builder->build_voice_anchor_system_section(novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(bundle_log(), "{}: {}", warning, text::error_text(error));
    return "";
  }
}

// Without a repository, without the novel or after a failed read the target is 2500, so generation
// can go on.
int AutoNovelGenerationWorkflow::target_words_per_chapter(const std::string& novel_id) {
  if (!parts_.novel_repository) return 2500;
  try {
    const auto novel = parts_.novel_repository->get_by_id(domain::NovelId(novel_id));
    if (!novel) return 2500;
    const int stored = novel->target_words_per_chapter;
    // Only an exact 0 is replaced by 2500; any other stored number goes to the clamp as it is.
    return clamp_chapter_target_words(stored == 0 ? 2500 : stored);
  } catch (const std::exception& error) {
    VLOG_DEBUG(bundle_log(), "读取 target_words_per_chapter 失败，使用默认 2500: {}",
               text::error_text(error));
    return 2500;
  }
}

Json AutoNovelGenerationWorkflow::prepare_chapter_generation(
    const std::string& novel_id, int chapter_number, const std::string& outline,
    const std::optional<Json>& scene_director, bool allow_evolution_gate_bypass) {
  // Supplies a budget of 35000 tokens. Both generate_chapter() and generate_chapter_stream() come
  // in through this overload.
  return prepare_chapter_generation(novel_id, chapter_number, outline, scene_director, 35000,
                                    allow_evolution_gate_bypass);
}

// Collects the planning signals, runs the gate, then builds the context. The gate comes before the
// context build, so a blocked chapter doesn't pay for it. A gate that fails is logged and skipped,
// but an exception from the context builder reaches the caller.
Json AutoNovelGenerationWorkflow::prepare_chapter_generation(
    const std::string& novel_id, int chapter_number, const std::string& outline,
    const std::optional<Json>& scene_director, int max_tokens, bool allow_evolution_gate_bypass) {
  Json bundle = Json::object();
  bundle["storyline_context"] = storyline_context(novel_id, chapter_number);
  bundle["plot_tension"] = plot_tension(novel_id, chapter_number);
  std::optional<Json> report;
  std::optional<GateReading> gate;
  if (parts_.evolution_gate) {
    try {
      ports::EvolutionGateRequest request;
      request.novel_id = novel_id;
      request.chapter_number = chapter_number;
      request.outline_content = outline;
      report = parts_.evolution_gate->check(request).to_dict();
      gate = read_gate_report(*report);
    } catch (const std::exception& error) {
      VLOG_WARN(bundle_log(), "EvolutionGate 写前检查跳过 novel={} ch={}: {}", novel_id,
                chapter_number, text::error_text(error));
      // The report may already be set when reading it throws. Both are cleared together so that
      // the bundle doesn't carry a report whose blocking messages were never read.
      report.reset();
      gate.reset();
    }
    // This throw has to stay outside the try above, whose catch would otherwise swallow it and let
    // the blocked chapter through.
    if (gate && !gate->blocking_messages.empty() && !allow_evolution_gate_bypass) {
      throw std::runtime_error("evolution_gate_blocked:" +
                               text::join(gate->blocking_messages, "; "));
    }
  }
  const ports::StructuredContext structured = parts_.context_builder->build_structured_context(
      novel_id, chapter_number, outline, max_tokens, scene_director);
  std::string context = assemble_chapter_bundle_context_text(
      structured.layer1_text, structured.layer2_text, structured.layer3_text);
  if (gate) context = gate->block + "\n\n" + context;
  bundle["context"] = std::move(context);
  // The total comes from the context builder and doesn't include the gate block put in front of
  // the context.
  bundle["context_tokens"] = structured.total;
  bundle["style_summary"] = style_summary(novel_id);
  bundle["voice_anchors"] = voice_anchors_or_empty(novel_id, "voice_anchor section skipped");
  // Null means there was no gate or that its check failed, which differs from a report that
  // passed.
  bundle["evolution_gate"] = report ? *report : Json(nullptr);
  // True only when a bypass was allowed, since a blocking report without one has thrown above.
  bundle["evolution_gate_blocked"] = gate && !gate->blocking_messages.empty();
  return bundle;
}

// Doesn't run the evolution gate and leaves out its two keys. The context is built first and
// unguarded, because without it there is nothing to fall back to; the signals around it may each
// end up empty.
Json AutoNovelGenerationWorkflow::build_fallback_chapter_bundle(
    const std::string& novel_id, int chapter_number, const std::string& outline,
    const std::optional<Json>& scene_director, int max_tokens) {
  const ports::StructuredContext structured = parts_.context_builder->build_structured_context(
      novel_id, chapter_number, outline, max_tokens, scene_director);
  Json bundle = Json::object();
  // Each signal has its own guard: a fallback bundle is built because
  // something already failed.
  auto guarded = [&](const char* warning, auto make) -> std::string {
    try {
      return make();
    } catch (const std::exception& error) {
      VLOG_WARN(bundle_log(), "{}: {}", warning, text::error_text(error));
      return "";
    }
  };
  bundle["storyline_context"] = guarded("fallback storyline_context skipped", [&] {
    return storyline_context(novel_id, chapter_number);
  });
  bundle["plot_tension"] = guarded("fallback plot_tension skipped",
                                   [&] { return plot_tension(novel_id, chapter_number); });
  bundle["context"] = assemble_chapter_bundle_context_text(
      structured.layer1_text, structured.layer2_text, structured.layer3_text);
  bundle["context_tokens"] = structured.total;
  bundle["style_summary"] =
      guarded("fallback style_summary skipped", [&] { return style_summary(novel_id); });
  bundle["voice_anchors"] = voice_anchors_or_empty(novel_id, "fallback voice_anchors skipped");
  return bundle;
}

}  // namespace vellumor::application::workflows
