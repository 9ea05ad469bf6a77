/*
 * Produces a chapter's beat sheet: it collects context, trims it to a token budget, renders a
 * prompt, asks the language model and parses the JSON reply into ordered scenes, which are saved
 * and returned. Context is best effort, so a source that is absent or throws leaves its section
 * empty and generation goes on. The reply is strict by contrast: a single malformed scene rejects
 * all of it, and nothing is saved. The remaining methods pass lookups and deletions to the
 * repository and turn a sheet into JSON.
 */
#include "application/planning/beat_sheet_service.h"

#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "application/planning/planning_log.h"
#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/cast/cast_graph.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/ports/llm_service.h"
#include "domain/storyline/storyline_repository.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

constexpr char kBeatSheetNode[] = "beat-sheet-decomposition";
constexpr char kParseFailure[] = "模型返回的节拍表无法读取：";
constexpr char kRetryOrChangeModel[] = "，请重试，或在「模型设置」中换用其他模型";
// The largest distance in chapters, before or after the current one, at which a storyline still
// counts as active.
constexpr int kStorylineWindow = 5;
constexpr int kDefaultSceneWords = 800;

// Estimates tokens as the code points of the item's JSON divided by 1.5, rounded down: 100 code
// points count as 66. Keys, quotes and braces are counted too, so the figure is an approximation
// of the prompt's size, not a measure of its text.
int item_tokens(const ordered_json& item) {
  return static_cast<int>(static_cast<double>(text::code_point_length(json_text::dump(item))) /
                          1.5);
}

// This and the overloads below serve the size estimate. The prompt's own wording is built
// separately in prompt_variables(), so a field added to one has to be added to the other by hand.
ordered_json to_json(const BeatSheetContext::Character& item) {
  return {{"name", item.name}, {"role", item.role}, {"brief", item.brief}};
}
ordered_json to_json(const BeatSheetContext::StorylineItem& item) {
  return {{"name", item.name}, {"type", item.type}, {"progress", item.progress}};
}
ordered_json to_json(const BeatSheetContext::PreviousChapter& item) {
  return {{"number", item.number}, {"title", item.title}, {"summary", item.summary}};
}
ordered_json to_json(const BeatSheetContext::ForeshadowingItem& item) {
  return {{"description", item.description}, {"chapter", item.chapter}};
}
ordered_json to_json(const BeatSheetContext::Location& item) {
  return {{"name", item.name}, {"description", item.description}};
}
ordered_json to_json(const BeatSheetContext::TimelineEvent& item) {
  return {
      {"description", item.description}, {"time_type", item.time_type}, {"chapter", item.chapter}};
}

template <typename Item>
int list_tokens(const std::vector<Item>& items) {
  int total = 0;
  for (const Item& item : items) total += item_tokens(to_json(item));
  return total;
}

// Keeps the first item of each non-empty key.
template <typename Item, typename Key>
void dedupe(std::vector<Item>& items, Key key) {
  std::set<std::string> seen;
  std::vector<Item> kept;
  for (Item& item : items) {
    // `value` refers into the item, so it must be used before the item is moved away; the set
    // holds its own copy. Because insert() reports false for a key already seen, the first
    // occurrence wins and the order of the rest is unchanged.
    const std::string& value = key(item);
    if (value.empty() || !seen.insert(value).second) continue;
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

// A missing key and an explicit null both give nullopt, which lets the caller apply its default.
// An empty string is returned as it is, so it does not trigger the default. A value of another
// type is kept as its JSON text: the number 3 becomes "3".
std::optional<std::string> optional_text(const ordered_json& scene, const char* key) {
  const auto it = scene.find(key);
  if (it == scene.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string lines_of(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

}  // namespace

int BeatSheetContext::estimate_tokens() const {
  int total = list_tokens(characters) + list_tokens(storylines) + list_tokens(foreshadowings) +
              list_tokens(locations) + list_tokens(timeline_events);
  if (previous_chapter) total += item_tokens(to_json(*previous_chapter));
  return total;
}

// Removes duplicates first, even when the context already fits, and then cuts section by section
// until the estimate is within `max_tokens`. The order of the cuts is the order of importance,
// least important first. Characters are never cut, and one storyline and a shortened previous
// chapter also stay, so the result can remain above the limit.
void BeatSheetContext::fit_to_budget(int max_tokens) {
  dedupe(foreshadowings,
         [](const ForeshadowingItem& item) -> const std::string& { return item.description; });
  dedupe(locations, [](const Location& item) -> const std::string& { return item.name; });
  dedupe(timeline_events,
         [](const TimelineEvent& item) -> const std::string& { return item.description; });
  int current = estimate_tokens();
  if (current <= max_tokens) return;
  VLOG_WARN(planning_log(), "Context tokens ({}) exceeds limit ({}), truncating...", current,
            max_tokens);
  // Drops items from the back, so those added first survive longest. `current` is shared by all
  // the calls: once it is within the limit, the later calls do nothing. The estimate is recomputed
  // over the whole context after each removal, which is affordable only while the lists are short.
  const auto shrink = [&](auto& items, std::size_t keep_at_least) {
    while (current > max_tokens && items.size() > keep_at_least) {
      items.pop_back();
      current = estimate_tokens();
    }
  };
  shrink(locations, 0);
  shrink(timeline_events, 0);
  shrink(foreshadowings, 0);
  // One storyline is kept whatever the budget, unless there was none to begin with.
  shrink(storylines, 1);
  // The last resort, reached only when the lists alone could not free enough. A summary of exactly
  // 100 code points is left alone, since cutting it would only add the dots.
  if (current > max_tokens && previous_chapter &&
      text::code_point_length(previous_chapter->summary) > 100) {
    previous_chapter->summary = text::head(previous_chapter->summary, 100) + "...";
    current = estimate_tokens();
  }
  VLOG_INFO(planning_log(), "Context truncated to {} tokens", current);
}

// Renders each section as one "- " line per item. Every key is present in the result even when its
// section is empty, in which case its value is an empty string.
ordered_json BeatSheetContext::prompt_variables(const std::string& outline) const {
  std::vector<std::string> character_lines, storyline_lines, foreshadowing_lines, location_lines,
      timeline_lines;
  for (const auto& item : characters)
    character_lines.push_back("- " + item.name + " (" + item.role + "): " + item.brief);
  for (const auto& item : storylines)
    storyline_lines.push_back("- " + item.name + " (" + item.type + "): " + item.progress);
  for (const auto& item : foreshadowings) {
    foreshadowing_lines.push_back("- " + item.description + " (第 " + std::to_string(item.chapter) +
                                  " 章)");
  }
  for (const auto& item : locations)
    location_lines.push_back("- " + item.name + ": " + item.description);
  for (const auto& item : timeline_events) {
    timeline_lines.push_back("- 第 " + std::to_string(item.chapter) + " 章: " + item.description +
                             " (" + item.time_type + ")");
  }
  std::string previous;
  if (previous_chapter) {
    previous = "第 " + std::to_string(previous_chapter->number) + " 章《" +
               previous_chapter->title + "》: " + previous_chapter->summary;
  }
  return {{"outline", outline},
          {"characters_block", lines_of(character_lines)},
          {"storylines_block", lines_of(storyline_lines)},
          {"previous_chapter_block", previous},
          {"foreshadowings_block", lines_of(foreshadowing_lines)},
          {"locations_block", lines_of(location_lines)},
          {"timeline_block", lines_of(timeline_lines)}};
}

// `storylines` and `cast` may be null; gather_context() then skips that source. The two flags only
// steer what gather_context() does, and `registry` is handed on when the prompt is rendered.
BeatSheetService::BeatSheetService(domain::BeatSheetRepository& beat_sheets,
                                   domain::ChapterRepository& chapters,
                                   domain::LLMService& llm_service,
                                   domain::StorylineRepository* storylines,
                                   domain::cast::CastRepository* cast,
                                   infrastructure::prompts::PromptRegistry* registry,
                                   bool has_vector_store, bool has_bible)
    : beat_sheets_(beat_sheets),
      chapters_(chapters),
      llm_service_(llm_service),
      storylines_(storylines),
      cast_(cast),
      registry_(registry),
      has_vector_store_(has_vector_store),
      has_bible_(has_bible) {}

BeatSheetContext BeatSheetService::gather_context(const std::string& chapter_id,
                                                  const std::string& outline) {
  BeatSheetContext context;
  const auto chapter = chapters_.get_by_id(domain::ChapterId(chapter_id));
  // An unknown chapter is not an error here: the caller gets an empty context and still generates
  // from the outline alone.
  if (!chapter) {
    VLOG_WARN(planning_log(), "Chapter {} not found", chapter_id);
    return context;
  }
  const domain::NovelId novel_id = chapter->novel_id;
  if (cast_ != nullptr) {
    try {
      const auto graph = cast_->get_by_novel_id(novel_id);
      if (graph && !graph->characters.empty()) {
        for (const auto& character : graph->characters) {
          // Takes the first five characters in the order of the graph, without ranking them by
          // role. The brief is left empty.
          if (context.characters.size() == 5) break;
          context.characters.push_back({character.name, character.role, ""});
        }
        VLOG_INFO(planning_log(), "Retrieved {} main characters", context.characters.size());
      }
    } catch (const std::exception& error) {
      VLOG_WARN(planning_log(), "Failed to retrieve characters: {}", error.what());
      // Discards what was collected before the error, so the prompt gets either the full selection
      // or none of it.
      context.characters.clear();
    }
  }
  if (storylines_ != nullptr) {
    try {
      for (const auto& storyline : storylines_->get_by_novel_id(novel_id)) {
        if (context.storylines.size() == 3) break;
        const int last = storyline.last_active_chapter;
        // Chapter 12 accepts storylines last active in chapters 7 to 17. A value of 0 is skipped
        // explicitly, because for chapters 1 to 5 it would otherwise fall inside the window. The
        // limit of three counts accepted storylines, not those examined.
        if (last == 0 || std::abs(last - chapter->number) > kStorylineWindow) continue;
        context.storylines.push_back({storyline.name,
                                      std::string(domain::to_text(storyline.storyline_type)),
                                      text::head(storyline.progress_summary, 150)});
      }
      if (!context.storylines.empty()) {
        VLOG_INFO(planning_log(), "Retrieved {} active storylines", context.storylines.size());
      }
    } catch (const std::exception& error) {
      VLOG_WARN(planning_log(), "Failed to retrieve storylines: {}", error.what());
      context.storylines.clear();
    }
  }
  if (has_vector_store_ && !outline.empty()) {
    VLOG_INFO(planning_log(),
              "Vector search for foreshadowings skipped (needs embedding service integration)");
    if (has_bible_) {
      VLOG_INFO(planning_log(),
                "Vector search for locations skipped (needs embedding service integration)");
    }
  }
  // Trimming comes last, once every section is filled, because the estimate covers the context as
  // a whole.
  context.fit_to_budget(kContextTokenBudget);
  return context;
}

// Accepts bare JSON or JSON wrapped in a Markdown code fence. Any failure inside the try block is
// logged with the cleaned reply and leaves as a BeatSheetParseError, so callers have one type to
// handle for an unreadable answer.
std::vector<domain::Scene> BeatSheetService::parse_scenes(const std::string& answer) {
  std::string cleaned = text::strip(answer);
  // The longer marker has to be tested first: removing only the three backticks from "```json"
  // would leave the word "json" in front of the object and break the parse. Prose before the fence
  // is not removed.
  if (text::starts_with(cleaned, "```json")) cleaned = cleaned.substr(7);
  if (text::starts_with(cleaned, "```")) cleaned = cleaned.substr(3);
  if (text::ends_with(cleaned, "```")) cleaned = cleaned.substr(0, cleaned.size() - 3);
  cleaned = text::strip(cleaned);
  try {
    // With exceptions off, a syntax error gives a discarded value, which the next check turns into
    // a message meant for the reader instead of the parser's own.
    const ordered_json reply =
        ordered_json::parse(cleaned, /*cb=*/nullptr, /*allow_exceptions=*/false);
    if (reply.is_discarded())
      throw vellumor::text::InvalidArgument(std::string("回答不是可读的 JSON") +
                                            kRetryOrChangeModel);
    if (!reply.is_object())
      throw vellumor::text::InvalidArgument(std::string("回答不是一个 JSON 对象") +
                                            kRetryOrChangeModel);
    // A missing or null list is treated as an empty one, so it ends in the "no scenes" error below
    // and not in the "not a list" one.
    const ordered_json scenes = reply.contains("scenes") && !reply["scenes"].is_null()
                                    ? reply["scenes"]
                                    : ordered_json::array();
    if (!scenes.is_array()) {
      throw vellumor::text::InvalidArgument(std::string("回答里的场景（scenes）不是列表") +
                                            kRetryOrChangeModel);
    }
    std::vector<domain::Scene> parsed;
    // Counts from 0 for the stored order, while titles and messages add one: the first scene has
    // index 0 and the default title "场景 1".
    int index = 0;
    for (const ordered_json& scene : scenes) {
      if (!scene.is_object()) {
        throw vellumor::text::InvalidArgument("第 " + std::to_string(index + 1) +
                                              " 个场景不是一条完整的记录" + kRetryOrChangeModel);
      }
      // The conditional yields a temporary copy, which the const reference keeps alive for this
      // iteration. A missing or null count becomes 800; a quoted number such as "900" is rejected
      // by the next check.
      const ordered_json& words =
          scene.contains("estimated_words") && !scene["estimated_words"].is_null()
              ? scene["estimated_words"]
              : ordered_json(kDefaultSceneWords);
      if (!words.is_number()) throw vellumor::text::InvalidArgument("场景的预计字数不是数字");
      // Reading the count as a double accepts fractions, which are then cut: 812.9 gives 812.
      // Location, tone and transition have no default and stay absent when the reply omits them.
      parsed.emplace_back(
          optional_text(scene, "title").value_or("场景 " + std::to_string(index + 1)),
          optional_text(scene, "goal").value_or(""),
          optional_text(scene, "pov_character").value_or("未知"), optional_text(scene, "location"),
          optional_text(scene, "tone"), static_cast<int>(words.get<double>()), index,
          optional_text(scene, "transition_from_prev"));
      ++index;
    }
    if (parsed.empty())
      throw vellumor::text::InvalidArgument("没有生成任何场景，请重试或换用其他模型");
    return parsed;
  } catch (const std::exception& error) {
    VLOG_ERROR(planning_log(), "Failed to parse LLM response: {}", error.what());
    VLOG_ERROR(planning_log(), "Response: {}", cleaned);
    throw BeatSheetParseError(kParseFailure + std::string(vellumor::text::error_text(error)));
  }
}

// Runs the whole sequence on the calling thread, with a single model request and no retry. Errors
// from rendering, the model, parsing or saving all reach the caller.
domain::BeatSheet BeatSheetService::generate_beat_sheet(const std::string& chapter_id,
                                                        const std::string& outline) {
  VLOG_INFO(planning_log(), "Generating beat sheet for chapter {}", chapter_id);
  const BeatSheetContext context = gather_context(chapter_id, outline);
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      kBeatSheetNode, context.prompt_variables(outline), registry_);
  llm::TraceContext::Options trace;
  trace.stage = "blueprint.beat.generate";
  trace.stage_label = "节拍生成";
  llm::ensure_trace(trace);
  const domain::GenerationResult result =
      llm_service_.generate(prompt, domain::GenerationConfig("", 4096, 0.7));
  // The reply is parsed while the sheet is being constructed, so a parse error is thrown before
  // save() and leaves the repository untouched. Each generation gets a fresh id.
  domain::BeatSheet beat_sheet(ids::uuid4(), chapter_id, parse_scenes(result.content));
  beat_sheets_.save(beat_sheet);
  VLOG_INFO(planning_log(), "Beat sheet generated with {} scenes", beat_sheet.scenes.size());
  return beat_sheet;
}

std::optional<domain::BeatSheet> BeatSheetService::get_beat_sheet(const std::string& chapter_id) {
  return beat_sheets_.get_by_chapter_id(chapter_id);
}

bool BeatSheetService::delete_beat_sheet(const std::string& chapter_id) {
  return beat_sheets_.delete_by_chapter_id(chapter_id);
}

ordered_json beat_sheet_to_json(const domain::BeatSheet& beat_sheet) {
  // Starts as an explicit array so that a sheet without scenes gives [] and not null.
  ordered_json scenes = ordered_json::array();
  for (const domain::Scene& scene : beat_sheet.scenes) {
    scenes.push_back({{"title", scene.title},
                      {"goal", scene.goal},
                      {"pov_character", scene.pov_character},
                      {"location", scene.location ? ordered_json(*scene.location) : ordered_json()},
                      {"tone", scene.tone ? ordered_json(*scene.tone) : ordered_json()},
                      {"estimated_words", scene.estimated_words},
                      {"order_index", scene.order_index}});
  }
  return {{"id", beat_sheet.id()},
          {"chapter_id", beat_sheet.chapter_id},
          {"scenes", scenes},
          {"total_scenes", beat_sheet.get_scene_count()},
          {"total_estimated_words", beat_sheet.get_total_estimated_words()}};
}

}  // namespace vellumor::application
