/*
 * Diagnoses the narrative tension of one chapter with a single model call. analyze_tension opens a
 * trace, and prompt_variables gathers the narrative events up to the chapter, the chapter's text
 * and stored scores, and the plot arc's expected level. The same event list feeds both the event
 * lines and the statistics, so the two agree. The gateway renders these into the prompt, and
 * read_answer parses the reply and checks it against the same contract. A reply that fails either
 * check becomes a ModelFailureError, not a diagnosis.
 */
#include "application/analysis/tension_analyzer.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/ai/model_failure.h"
#include "application/ai/structured_output.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/memory/narrative_events.h"
#include "domain/tension/plot_arc_repository.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application {

namespace {

using PlainJson = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// These phrases go into the prompt where data is absent, so the model reads an explicit statement
// and not a blank.
constexpr char kNoEvents[] = "暂无事件数据";
constexpr char kNoReason[] = "未提供";
constexpr char kUnscored[] = "未评分";

// The names the arc's levels are shown by in the prompt.
constexpr std::array<std::string_view, 10> kTensionLevelNames = {
    "LOW",       "RIPPLE", "STIR",      "MEDIUM",    "SURGE",
    "TENSION_6", "HIGH",   "TENSION_8", "TENSION_9", "PEAK"};

// Tags of other JSON types are turned into text here, whereas tension_stats_text counts text tags
// only.
std::vector<std::string> tag_texts(const PlainJson& event) {
  std::vector<std::string> texts;
  const auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return texts;
  for (const PlainJson& tag : *tags) texts.push_back(text::str(tag));
  return texts;
}

// An event without a whole chapter number is placed in chapter 0, which tension_stats_text then
// counts as a chapter of its own.
int chapter_of(const PlainJson& event) {
  const auto found = event.find("chapter_number");
  return found != event.end() && found->is_number_integer() ? found->get<int>() : 0;
}

// Gives one line per event, for example "第3章: 决裂 (标签: 冲突:权力, 情绪:愤怒)". A missing summary or tag
// list leaves its place empty and keeps the line.
std::string events_text(const std::vector<PlainJson>& events) {
  if (events.empty()) return kNoEvents;
  std::vector<std::string> lines;
  for (const PlainJson& event : events) {
    const auto summary = event.find("event_summary");
    lines.push_back("第" + std::to_string(chapter_of(event)) +
                    "章: " + (summary != event.end() ? text::str(*summary) : std::string()) +
                    " (标签: " + text::join(tag_texts(event), ", ") + ")");
  }
  return text::join(lines, "\n");
}

// A stored tension value with no decimals; a null or unscored one says so.
std::string stored_tension(const std::optional<double>& value) {
  // -1.0 is the stored mark for "not scored"; printed as a number it would look to the model like
  // a real, very low tension.
  if (!value || *value == -1.0) return kUnscored;
  return fmt::format("{:.0f}", *value);
}

}  // namespace

std::string tension_chapter_excerpt(const std::string& content) {
  const std::string trimmed = text::strip(content);
  // Length is measured in code points, so a Chinese character counts as one and not as its three
  // UTF-8 bytes.
  if (text::code_point_length(trimmed) <= TensionAnalyzerImpl::kExcerptChars) return trimmed;
  // Opening and ending are kept and the middle is dropped. With a limit of 1000, a text of 1500
  // characters keeps its first and last 500, joined by a line holding only the ellipsis.
  const std::size_t half = TensionAnalyzerImpl::kExcerptChars / 2;
  return text::head(trimmed, half) + "\n…\n" + text::tail(trimmed, half);
}

std::string tension_stats_text(const std::vector<PlainJson>& events, int chapter_number) {
  int target = 0;
  int previous = 0;
  std::vector<std::string> conflicts;
  std::vector<std::string> emotions;
  std::set<int> chapters;
  for (const PlainJson& event : events) {
    const int chapter = chapter_of(event);
    chapters.insert(chapter);
    // Events of the preceding chapter are only counted; their tags do not enter the conflict and
    // emotion figures.
    if (chapter == chapter_number - 1) ++previous;
    if (chapter != chapter_number) continue;
    // Counted before the tags are looked at, so an event without tags still raises the chapter's
    // total.
    ++target;
    const auto tags = event.find("tags");
    if (tags == event.end() || !tags->is_array()) continue;
    for (const PlainJson& tag : *tags) {
      if (!tag.is_string()) continue;
      const std::string& tag_text = tag.get_ref<const std::string&>();
      // The prefix ends in an ASCII colon, and a tag written with the full-width "：" is not
      // recognised.
      if (text::starts_with(tag_text, "冲突:")) conflicts.push_back(tag_text);
      if (text::starts_with(tag_text, "情绪:")) emotions.push_back(tag_text);
    }
  }
  // Conflict tags are counted with repeats, emotion tags as distinct values: two "情绪:愤怒" and one
  // "情绪:悲伤" give a variety of 2, though the list of types below still shows all three.
  const std::set<std::string> distinct_emotions(emotions.begin(), emotions.end());
  // Six events spread over chapters 1, 2 and 4 give 6 / 3 = 2.00; chapter 3, having no events,
  // does not lower the figure. No events at all gives 0.0 and avoids dividing by zero.
  const double density =
      chapters.empty() ? 0.0
                       : static_cast<double>(events.size()) / static_cast<double>(chapters.size());
  const std::vector<std::string> lines = {
      "统计数据:",
      "- 目标章节事件数: " + std::to_string(target),
      "- 上一章事件数: " + std::to_string(previous),
      // Only events up to the chapter are loaded, so the next one has none.
      "- 下一章事件数: 0",
      "- 冲突标签数: " + std::to_string(conflicts.size()),
      "- 情绪多样性（目标章不重复情绪标签数）: " + std::to_string(distinct_emotions.size()),
      "- 有叙事数据的章节数: " + std::to_string(chapters.size()),
      fmt::format("- 事件密度: {:.2f}（事件密度 = 已加载叙事事件总数 / "
                  "其中出现过的不同章节数；分母不是全书总章数。）",
                  density),
      "- 冲突类型: " + (conflicts.empty() ? std::string("无") : text::join(conflicts, ", ")),
      "- 情绪类型: " + (emotions.empty() ? std::string("无") : text::join(emotions, ", ")),
  };
  return text::join(lines, "\n");
}

// The event repository and the model client are required. A null `chapters` or `plot_arcs` only
// removes its block from the prompt, and a null `gateway` selects the one from
// get_prompt_gateway().
TensionAnalyzerImpl::TensionAnalyzerImpl(domain::memory::NarrativeEventRepository& events,
                                         llm::LLMClient& llm_client,
                                         domain::ChapterRepository* chapters,
                                         domain::PlotArcRepository* plot_arcs,
                                         infrastructure::prompts::PromptGateway* gateway)
    : events_(events),
      llm_client_(llm_client),
      chapters_(chapters),
      plot_arcs_(plot_arcs),
      gateway_(gateway != nullptr ? *gateway : infrastructure::prompts::get_prompt_gateway()) {}

// Distinguishes a source that is not connected from one with no record: a null repository adds no
// block, while a missing chapter or arc adds a sentence saying so.
std::string TensionAnalyzerImpl::repository_context(const std::string& novel_id,
                                                    int chapter_number) {
  std::vector<std::string> blocks;
  if (chapters_ != nullptr) {
    const auto chapter = chapters_->find_by_number(domain::NovelId(novel_id), chapter_number);
    if (chapter) {
      // A chapter with blank text loses only the excerpt; its stored scores are still listed.
      if (!text::is_blank(chapter->content())) {
        blocks.push_back("当前章正文摘录（可能截断）:\n" +
                         tension_chapter_excerpt(chapter->content()));
      }
      blocks.push_back("库内章节张力字段（0–100，仅作参考）: tension_score=" +
                       stored_tension(chapter->tension_score) +
                       ", plot_tension=" + stored_tension(chapter->plot_tension) +
                       ", emotional_tension=" + stored_tension(chapter->emotional_tension) +
                       ", pacing_tension=" + stored_tension(chapter->pacing_tension));
    } else {
      blocks.push_back("库中未找到第 " + std::to_string(chapter_number) +
                       " 章实体，暂无正文/张力字段。");
    }
  }
  if (plot_arcs_ != nullptr) {
    const auto arc = plot_arcs_->get_by_novel_id(domain::NovelId(novel_id));
    if (arc) {
      // The level must lie in 1 to 10, since level - 1 indexes the ten names: level 4 shows as
      // "MEDIUM".
      const int level = domain::tension_level_number(arc->get_expected_tension(chapter_number));
      std::string line = "情节弧（slug=" + arc->slug + "）按锚点插值的期望张力档位: " +
                         std::string(kTensionLevelNames[static_cast<std::size_t>(level - 1)]) +
                         "（数值 " + std::to_string(level) + "，1=LOW … 10=PEAK）";
      if (const auto next = arc->get_next_plot_point(chapter_number)) {
        std::string description = text::strip(next->description());
        // The ellipsis is added only when something was cut, so it tells the model that the
        // description goes on.
        if (text::code_point_length(description) > kNextPointChars) {
          description = text::head(description, kNextPointChars) + "…";
        }
        line += "；下一剧情点: 第" + std::to_string(next->chapter_number()) + "章 — " + description;
      }
      blocks.push_back(std::move(line));
    } else {
      blocks.push_back("库中暂无该小说的剧情弧记录。");
    }
  }
  return text::join(blocks, "\n\n");
}

OrderedJson TensionAnalyzerImpl::prompt_variables(const ports::TensionSlingshotRequest& request) {
  const std::vector<PlainJson> events =
      events_.list_up_to_chapter(request.novel_id, request.chapter_number);
  // A reason of spaces alone is stripped to nothing and so treated like an absent one.
  const std::string reason =
      request.stuck_reason ? text::strip(*request.stuck_reason) : std::string();
  // The keys are the names under which the prompt receives its values, so a renamed key has to be
  // changed in the prompt as well.
  return {{"novel_id", request.novel_id},
          {"chapter_number", request.chapter_number},
          {"stuck_reason_text", reason.empty() ? std::string(kNoReason) : reason},
          {"events_text", events_text(events)},
          {"repository_context",
           text::strip(repository_context(request.novel_id, request.chapter_number))},
          {"stats_text", tension_stats_text(events, request.chapter_number)}};
}

ports::TensionDiagnosis TensionAnalyzerImpl::analyze_tension(
    const ports::TensionSlingshotRequest& request) {
  llm::TraceContext::Options trace;
  trace.novel_id = request.novel_id;
  trace.stage = "analyst.tension.score";
  trace.stage_label = "张力评分";
  // Set before the model is called, so that the call runs under this novel and stage.
  llm::ensure_trace(trace);
  const auto rendered = gateway_.render(
      infrastructure::prompts::TENSION_ANALYSIS_DIAGNOSIS_CONTRACT(), prompt_variables(request));
  return read_answer(llm_client_.generate(rendered.as_text()));
}

ports::TensionDiagnosis TensionAnalyzerImpl::read_answer(const std::string& answer) const {
  // An answer that cannot be read is a failed diagnosis, never a verdict: a
  // made-up "low" level would send the author rewriting a sound chapter. The
  // parser's and validator's texts go to the log only.
  const auto parsed = ai::parse_and_repair_json(ai::sanitize_llm_output(answer));
  if (!parsed.value) {
    // At most four parser messages are logged; the min keeps the end iterator inside a shorter
    // list.
    const std::vector<std::string> first(
        parsed.errors.begin(),
        parsed.errors.begin() + std::min<std::size_t>(4, parsed.errors.size()));
    VLOG_WARN(logging::get_logger("analysis.tension"), "tension diagnosis answer is not JSON: {}",
              text::join(first, "; "));
    throw ModelFailureError(unusable_model_answer());
  }
  OrderedJson validated;
  try {
    // Only the gateway's validation error is translated into a model failure; any other exception
    // passes to the caller unchanged.
    validated = gateway_.validate_output(
        infrastructure::prompts::TENSION_ANALYSIS_DIAGNOSIS_CONTRACT(), *parsed.value);
  } catch (const infrastructure::prompts::PromptGatewayValidationError& e) {
    VLOG_WARN(logging::get_logger("analysis.tension"),
              "tension diagnosis answer has the wrong shape: {}", e.what());
    throw ModelFailureError(unusable_model_answer());
  }
  // A list that is absent or not an array becomes an empty one, and items that are not text are
  // converted, so the result holds plain strings only.
  const auto texts = [&validated](const char* key) {
    std::vector<std::string> out;
    if (validated.contains(key) && validated[key].is_array()) {
      for (const OrderedJson& item : validated[key]) out.push_back(text::str(item));
    }
    return out;
  };
  // The values follow the field order of TensionDiagnosis. The defaults apply only to a key
  // missing from an answer that has already passed validation.
  return {validated.value("diagnosis", std::string()),
          validated.value("tension_level", std::string("low")), texts("missing_elements"),
          texts("suggestions")};
}

}  // namespace vellumor::application
