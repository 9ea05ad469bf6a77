// Act chapter planning: how many chapters an act gets, the model's chapter
// chain for it, and the confirmation that writes a chain under the act.
#include <algorithm>

#include <fmt/format.h>

#include "application/ai/model_failure.h"
#include "application/ai/stage_trace.h"
#include "application/novels/write_barrier.h"
#include "application/planning/chapter_continuity_ledger.h"
#include "application/planning/chapter_planning_policy.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_plan_progress.h"
#include "application/planning/plan_language.h"
#include "application/planning/planning_json.h"
#include "application/planning/planning_log.h"
#include "common/ids/ids.h"
#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/chapter/chapter_row_index.h"
#include "domain/ports/llm_service.h"
#include "domain/structure/act_chapter_store.h"
#include "domain/structure/story_node_repository.h"
#include "domain/variables/variable_hub_repository.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;
namespace prompts = infrastructure::prompts;

constexpr char kActNotFound[] = "幕节点不存在: ";
constexpr char kIncompletePlan[] = "章节规划不完整/被截断";
constexpr char kEmptyPlan[] =
    "章节规划是空的，没有可以确认的章节：请重新生成本幕的章节规划后再确认";
constexpr char kActPlanningNode[] = "planning-act";
constexpr char kNotAnAct[] =
    "节点 {} 不是幕，只有幕才能确认章节规划：请在结构树中选择一个幕节点后再确认。";
constexpr char kNoChapterStore[] = "章节规划无法写入：章节存储未就绪，请稍后重试。";
constexpr char kWrittenChapterConflict[] =
    "本幕的第 {} "
    "章已有正文，重新确认会替换这些章节，因此未做任何改动。请先清空或移走这些章节的正文，再确认新的"
    "规划。";
// Filled in this order: the first chapter after the act, the act's present count, the count being
// confirmed, and the present count again as the number to regenerate with.
constexpr char kFollowedConflict[] =
    "本幕之后已有章节（从第 {} 章起）。重新确认本幕须保持原有的 {} "
    "章，否则会挪动后面的章节；本次为 {} 章，因此未做任何改动。"
    "请按 {} 章重新生成本幕的章节规划。";
constexpr char kSlotTakenConflict[] =
    "第 {} "
    "章已被其他幕的章节或已有正文的章节占用，新规划无法写入，因此未做任何改动。请刷新结构树后重试，"
    "或先处理这些章节。";
// Book length handed to calculate_structure_params when neither the caller nor the act names a
// chapter count; only the chapters_per_act of its result is used.
constexpr int kDefaultPlanningChapters = 100;
constexpr char kActModelCallFailed[] = "调用模型规划本幕章节失败，请检查「模型设置」后重试";

// What an incomplete act plan lacks, in the author's words (the checker's
// own list stays in `validation_errors` for the log and the tools).
std::string act_plan_problem_text(const ordered_json& chapters, int expected) {
  // These keys match the default required_act_plan_fields. A field added there but not here would
  // be missed by the loop below, and the author would be told about wrong numbering instead.
  static const std::pair<const char*, const char*> kFieldLabels[] = {
      {"number", "序号"},
      {"title", "标题"},
      {"main_event", "主事件"},
      {"handoff_from_previous", "承接上一章"},
      {"handoff_to_next", "交给下一章"}};
  // A value that is no list counts as 0 chapters, which then shows up as a shortfall against the
  // expected count.
  const std::size_t given = chapters.is_array() ? chapters.size() : 0;
  if (given != static_cast<std::size_t>(expected)) {
    return fmt::format("{}：模型给出 {} 章，本幕需要 {} 章，请重新生成", kIncompletePlan, given,
                       expected);
  }
  for (std::size_t index = 0; index < given; ++index) {
    const ordered_json& row = chapters[index];
    std::vector<std::string> missing;
    for (const auto& [key, label] : kFieldLabels) {
      const auto found = row.is_object() ? row.find(key) : row.end();
      // For a row that is no object the first test already decides, so the iterator is neither
      // compared nor dereferenced. Null, blank text and an empty list count as missing; a number
      // does not, not even 0.
      const bool blank = !row.is_object() || found == row.end() || found->is_null() ||
                         (found->is_string() && text::is_blank(found->get<std::string>())) ||
                         (found->is_array() && found->empty());
      if (blank) missing.emplace_back(label);
    }
    // Stops at the first incomplete row and names all its missing fields at once. The position is
    // counted from 1 within the act, whatever the row's own "number" says.
    if (!missing.empty()) {
      return fmt::format("{}：第 {} 章缺少{}，请重新生成", kIncompletePlan, index + 1,
                         text::join(missing, "、"));
    }
  }
  // Reached by elimination. Callers come here after validate_lightweight_act_plan has reported
  // errors, so once the count and the fields are in order, the numbering is what remains.
  return fmt::format("{}：第 1 章起的序号与位置不符，请重新生成", kIncompletePlan);
}

// A planned row shows and stores its outline: the row's own, else the
// lines of its main event and hand-offs (what the confirmation would store).
ordered_json with_outline(ordered_json row) {
  if (!row.is_object()) return row;
  const std::string own = row.contains("outline") && row["outline"].is_string()
                              ? text::strip(row["outline"].get<std::string>())
                              : "";
  // A row's own non-blank outline is left exactly as it is. When nothing can be rendered either,
  // no outline is set, so the result never gains an empty one from here.
  if (own.empty()) {
    const std::string rendered = render_lightweight_act_chapter_outline(row);
    if (!rendered.empty()) row["outline"] = rendered;
  }
  return row;
}

// One act row made ready to store: everything that can fail is worked out
// before the tree or a row is touched.
struct PreparedRow {
  ordered_json row;  // the normalised row
  std::string title;
  // Unset when the normalised row holds a null outline; confirm_act_planning then stores "" in the
  // batch and writes no variables for that chapter.
  std::optional<std::string> outline;
  struct Element {
    domain::ElementType type;
    std::string element_id;
    domain::RelationType relation;
    domain::Importance importance;
  };
  std::vector<Element> elements;
};

// The row with its title, number, outline and slim act-chapter plan settled.
ordered_json normalize_act_chapter_row(const ordered_json& raw, int act_local_index) {
  // Works on a copy of the raw row, so fields this function does not know, such as
  // "pov_character_id", pass through to the node being built.
  ordered_json row = raw;
  std::string title = text::strip(json_fields::plain_field(raw, "title"));
  row["title"] = title.empty() ? "第" + std::to_string(act_local_index) + "章" : title;
  const auto number = raw.find("number");
  // Takes 3, "3" or 3.5 as 3 and falls back to the position in the act. This number stays in the
  // row; the node's own number comes from the slot the store assigns.
  const std::optional<long long> parsed =
      number == raw.end() ? std::nullopt : plan_row_number(*number);
  row["number"] = parsed ? static_cast<int>(*parsed) : act_local_index;
  const ordered_json plan = raw.contains("chapter_plan") ? raw["chapter_plan"] : ordered_json();
  // An absent plan is written as an explicit null. The build step later reads this key through a
  // const reference, where operator[] on a missing key is undefined behaviour.
  row["chapter_plan"] = plan;
  // The first source that yields text wins: the rendered plan, the row's outline, its description,
  // and last the lines made from its main event and hand-offs.
  std::string outline = render_chapter_execution_plan(plan);
  if (outline.empty()) outline = text::strip(json_fields::plain_field(raw, "outline"));
  if (outline.empty() && raw.contains("description") && raw["description"].is_string()) {
    outline = raw["description"].get<std::string>();
  }
  if (outline.empty()) outline = render_lightweight_act_chapter_outline(raw);
  row["outline"] = outline.empty() ? ordered_json() : ordered_json(outline);
  ordered_json slim = ordered_json::object();
  // Copies from the raw row, so the slim plan keeps the title and number as they were given, not
  // the fallbacks settled above. The full plan is not among these keys; it gets its own metadata
  // entry.
  for (const char* key :
       {"number", "title", "main_event", "handoff_from_previous", "handoff_to_next",
        "required_threads", "location_hint", "cast_hint", "characters", "locations", "thrill_type",
        "thrill_description", "foreshadow_action", "foreshadow_detail"}) {
    if (raw.contains(key)) slim[key] = raw[key];
  }
  row["act_chapter_plan"] = slim;
  return row;
}

// The row's `elements` map, completed with its top-level lists where the
// map has none.
ordered_json merged_elements(const ordered_json& row) {
  ordered_json merged = row.contains("elements") && row["elements"].is_object()
                            ? row["elements"]
                            : ordered_json::object();
  // The two sources are never joined: a list in the map that passes is_truthy is kept whole, and
  // otherwise the row's top-level list takes its place.
  for (const char* key : {"characters", "locations"}) {
    if (!text::is_truthy(merged.value(key, ordered_json())) && row.contains(key))
      merged[key] = row[key];
  }
  return merged;
}

// Accepts a bare text as the id itself, or an object with an "id" that may also be a number.
// Anything else gives "", which callers read as an element to skip.
std::string item_id(const ordered_json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_object() && item.contains("id") && !item["id"].is_null()) {
    return item["id"].is_string() ? item["id"].get<std::string>() : text::str(item["id"]);
  }
  return "";
}

// Parses every element of the row; an enumeration value outside its set
// refuses the whole confirmation (nothing has changed yet).
std::vector<PreparedRow::Element> prepare_elements(const ordered_json& row, int position) {
  std::vector<PreparedRow::Element> elements;
  const ordered_json merged = merged_elements(row);
  try {
    if (merged.contains("characters") && merged["characters"].is_array()) {
      for (const ordered_json& item : merged["characters"]) {
        const std::string id = item_id(item);
        // An element without an id is dropped quietly, in contrast to a bad relation or
        // importance, which refuses the chain.
        if (id.empty()) continue;
        // Defaults for a bare id and for an object whose field is absent or null. A character
        // given as just "c1" is stored as appearing, with normal importance.
        std::string relation = "appears";
        std::string importance = "normal";
        if (item.is_object()) {
          if (item.contains("relation") && !item["relation"].is_null())
            relation = json_fields::plain_field(item, "relation");
          if (item.contains("importance") && !item["importance"].is_null())
            importance = json_fields::plain_field(item, "importance");
        }
        elements.push_back({domain::ElementType::kCharacter, id,
                            domain::relation_type_from_text(relation),
                            domain::importance_from_text(importance)});
      }
    }
    if (merged.contains("locations") && merged["locations"].is_array()) {
      for (const ordered_json& item : merged["locations"]) {
        const std::string id = item_id(item);
        if (id.empty()) continue;
        // A location's relation and importance are fixed here, so values the row may give for them
        // are not read.
        elements.push_back({domain::ElementType::kLocation, id, domain::RelationType::kScene,
                            domain::Importance::kNormal});
      }
    }
  } catch (const std::invalid_argument& error) {
    // Turns the parser's exception into a refusal that names the chapter by its position in the
    // act. Exceptions of other types pass through unchanged.
    throw ActPlanningRefused(
        fmt::format("第 {} 章的出场元素无效：{}", position, vellumor::text::error_text(error)));
  }
  return elements;
}

// Callers pass the number of the assigned slot, not the row's own "number", so the variables
// belong to the chapter that was really stored.
std::string chapter_context_key(const std::string& novel_id, int chapter_number) {
  return "novel_id:" + novel_id + "|chapter_number:" + std::to_string(chapter_number);
}

domain::VariableWrite plan_variable(const std::string& novel_id, int chapter_number,
                                    const char* key, ordered_json value, const char* value_type,
                                    const char* display_name) {
  domain::VariableWrite write;
  write.key = key;
  write.value = std::move(value);
  write.context_key = chapter_context_key(novel_id, chapter_number);
  write.source_node_key = kActPlanningNode;
  write.source_trace_id = kActPlanningNode;
  write.value_type = value_type;
  write.display_name = display_name;
  write.scope = "chapter";
  write.stage = "planning";
  return write;
}

// The chapter numbers a refusal names: at most five, then "…".
std::string numbers_text(const std::vector<int>& numbers) {
  std::vector<std::string> shown;
  // Seven numbers from 11 to 17 give "11、12、13、14、15…"; five or fewer are listed in full, without
  // the ellipsis.
  for (std::size_t i = 0; i < numbers.size() && i < 5; ++i)
    shown.push_back(std::to_string(numbers[i]));
  return text::join(shown, "、") + (numbers.size() > 5 ? "…" : "");
}

std::string conflict_message(const domain::ActChapterReplacement& replacement, int row_count) {
  switch (replacement.refusal) {
    case domain::ActChapterRefusal::kWrittenChapter:
      return fmt::format(kWrittenChapterConflict, numbers_text(replacement.numbers));
    case domain::ActChapterRefusal::kFollowedByChapters:
      // Needs at least one entry in numbers, since front() on an empty vector is undefined. With
      // 10 chapters in place, 8 rows confirmed and chapter 11 following, the message asks to keep
      // 10 and regenerate with 10.
      return fmt::format(kFollowedConflict, replacement.numbers.front(), replacement.current_count,
                         row_count, replacement.current_count);
    case domain::ActChapterRefusal::kSlotTaken:
      return fmt::format(kSlotTakenConflict, numbers_text(replacement.numbers));
    case domain::ActChapterRefusal::kNone:
      break;
  }
  return "";
}

}  // namespace

int ContinuousPlanningService::resolve_act_planning_chapter_count(const std::string& act_id,
                                                                  std::optional<int> custom_count) {
  const auto act = story_node_repo_.get_by_id(act_id);
  if (!act) throw ActNotFoundError(kActNotFound + act_id);
  // Zero means "not set" at both levels: a custom count of 0 with a suggestion of 12 gives 12, and
  // 0 in both leads to the engine's value below.
  if (custom_count && *custom_count != 0) return *custom_count;
  if (act->suggested_chapter_count && *act->suggested_chapter_count != 0)
    return *act->suggested_chapter_count;
  const int count = calculate_structure_params(kDefaultPlanningChapters).chapters_per_act;
  VLOG_INFO(planning_log(),
            "[ActPlanning] act={} 无自定义章数且无 suggested_chapter_count，使用引擎推荐值 {}",
            act_id, count);
  return count;
}

std::optional<std::string> ContinuousPlanningService::get_previous_acts_summary(
    const domain::StoryNode& /*act*/) {
  return std::nullopt;
}

int ContinuousPlanningService::highest_chapter_row_number(const std::string& novel_id) {
  // Prefers the row summaries, which spare loading the chapters themselves. Both branches read
  // just the last entry, so they depend on lists sorted by ascending number; no rows or no store
  // gives 0.
  if (stores_.chapter_rows != nullptr) {
    const auto rows = stores_.chapter_rows->list_summaries(novel_id);
    return rows.empty() ? 0 : rows.back().number;
  }
  if (stores_.chapters == nullptr) return 0;
  const auto rows = stores_.chapters->list_by_novel(domain::NovelId(novel_id));
  return rows.empty() ? 0 : rows.back().number;
}

domain::Prompt ContinuousPlanningService::build_act_planning_prompt(
    const domain::StoryNode& act, const ordered_json& bible_context,
    const std::optional<std::string>& previous_summary, int chapter_count) {
  std::vector<std::string> blocks;
  blocks.push_back("幕信息：《" + act.title + "》");
  if (act.description && !act.description->empty()) blocks.push_back("幕简介：" + *act.description);
  if (previous_summary && !previous_summary->empty())
    blocks.push_back("前情提要：" + *previous_summary);
  // The ledger is an extra for the prompt: if building it throws, the failure is logged and the
  // prompt goes out without that block.
  try {
    // The ledger is built for the chapter after the last stored row: with rows up to 12 it looks
    // back from 13. Without a chapter store it is built for chapter 1.
    const int next_number =
        (stores_.chapters == nullptr ? 0 : highest_chapter_row_number(act.novel_id)) + 1;
    const ChapterContinuityLedgerService ledger_service(stores_.chapters, &story_node_repo_);
    const ContinuityLedger ledger = ledger_service.build_for_chapter(act.novel_id, next_number);
    const std::string text = ledger.to_prompt_text();
    if (!text.empty()) blocks.push_back("近章连续性台账：\n" + text);
  } catch (const std::exception& error) {
    VLOG_DEBUG(planning_log(), "[ActPlanning] 构建近章连续性台账失败 act={}: {}", act.id,
               error.what());
  }
  // Adds a heading with its list, or nothing at all when the context has no non-empty list under
  // the key, so the prompt never shows a heading over an empty block.
  const auto element_block = [&](const char* key, const char* heading) {
    if (!bible_context.is_object() || !bible_context.contains(key) ||
        !bible_context[key].is_array() || bible_context[key].empty()) {
      return;
    }
    std::vector<std::string> lines;
    for (const ordered_json& item : bible_context[key]) {
      // At most five entries go into the prompt, in the order the context lists them.
      if (lines.size() == 5) break;
      const std::string name =
          item.is_object() && item.contains("name") ? json_fields::plain_field(item, "name") : "";
      const std::string id =
          item.is_object() && item.contains("id") ? json_fields::plain_field(item, "id") : "";
      // The id stands beside the name since elements are later stored by id: item_id never looks
      // at a name. An entry with neither reads "- Unknown (ID: N/A)".
      lines.push_back("- " + (name.empty() ? std::string("Unknown") : name) +
                      " (ID: " + (id.empty() ? std::string("N/A") : id) + ")");
    }
    blocks.push_back(std::string(heading) + "\n" + text::join(lines, "\n"));
  };
  element_block("characters", "可用人物：");
  element_block("locations", "可用地点：");
  return render(prompts::PLANNING_ACT_CONTRACT(),
                {{"context", text::join(blocks, "\n\n")}, {"chapter_count", chapter_count}});
}

// Proposes a chain without writing to the tree; storing it takes a separate confirm_act_planning
// call. Once the model call begins, a failed call or unusable answer comes back as a result with
// "success" false, whereas a missing act and a cancellation are thrown.
ordered_json ContinuousPlanningService::plan_act_chapters(const std::string& act_id,
                                                          std::optional<int> custom_count) {
  VLOG_INFO(planning_log(), "Planning chapters for act {}", act_id);
  const auto act = story_node_repo_.get_by_id(act_id);
  if (!act) throw ActNotFoundError(kActNotFound + act_id);
  const ordered_json bible_context = get_bible_context(act->novel_id);
  const auto previous_summary = get_previous_acts_summary(*act);
  // The same count goes into the prompt and into the validation below, so the model is measured
  // against the number it was asked for.
  const int chapter_count = resolve_act_planning_chapter_count(act_id, custom_count);
  const domain::Prompt prompt =
      build_act_planning_prompt(*act, bible_context, previous_summary, chapter_count);
  // Cleared before the first piece arrives, so that text appended during this run does not follow
  // on from an earlier run for the same act.
  reset_act_chapters_llm_stream(act_id);
  const domain::GenerationConfig config = llm::generation_config_from_profile("planning_act");

  // Base of each failure result. The empty "chapters" list lets a reader of the result go through
  // that key without first checking for success.
  const ordered_json failed = {
      {"success", false}, {"act_id", act_id}, {"chapters", ordered_json::array()}};
  std::string text;
  try {
    const llm::CallTraceScope call_trace(ai::stage_trace(act->novel_id, "autopilot.act.planning"));
    llm_service_.stream_generate(prompt, config, [&](std::string_view piece) {
      // A stop request is polled once per piece, so it takes effect when the next piece arrives.
      // The same flag is tested again after the call, because the callback itself only returns
      // false.
      if (stop_requested()) return false;
      if (piece.empty()) return true;
      text.append(piece);
      append_act_chapters_llm_stream(act_id, piece);
      return true;
    });
  } catch (const std::exception& error) {
    // A stop can surface as an exception from the model call. Testing the flag first keeps a
    // cancellation from being reported to the author as a model failure.
    if (stop_requested()) throw PlanningCancelled();
    VLOG_WARN(planning_log(), "幕级规划 LLM 调用失败 act={}: {}", act_id, error.what());
    ordered_json result = failed;
    const auto failure = classify_model_failure(error);
    result["error"] = failure ? failure->message : std::string(kActModelCallFailed);
    result["error_code"] = failure ? failure->code : std::string("MODEL_CALL_FAILED");
    return result;
  }
  // A stream ended by the callback may return normally with half an answer. Without this test the
  // cut text would be parsed and reported as unusable.
  if (stop_requested()) throw PlanningCancelled();
  ordered_json reply;
  try {
    reply = parse_planning_reply(text);
  } catch (const std::exception& error) {
    // The parser's text and the raw answer go to the log only.
    VLOG_WARN(planning_log(), "幕级规划 JSON 解析失败 act={}: {}; raw answer: {}", act_id,
              error.what(), text::head(text, 2000));
    ordered_json result = failed;
    result["parse_error"] = kModelAnswerUnusable;
    result["error"] = kModelAnswerUnusable;
    result["error_code"] = unusable_model_answer().code;
    return result;
  }
  const std::optional<ordered_json> answered = act_plan_chapters(reply);
  if (!answered) {
    // A plan under another name or an answer of another kind: not a short plan.
    VLOG_WARN(planning_log(), "幕级规划回答缺少 chapters act={}: {}", act_id,
              text::head(text, 2000));
    ordered_json result = failed;
    result["error"] = kModelAnswerUnusable;
    result["error_code"] = unusable_model_answer().code;
    result["message"] =
        std::string("幕级章节规划失败：") + kActPlanWithoutChapters + "，请重新生成";
    return result;
  }
  // A "chapters" value that is no list becomes an empty one and goes on to the validator, so it is
  // reported as a short chain. This differs from the branch above, where the key was not there at
  // all.
  const ordered_json chapters = answered->is_array() ? *answered : ordered_json::array();
  const std::vector<std::string> errors = validate_lightweight_act_plan(chapters, chapter_count);
  if (!errors.empty()) {
    VLOG_WARN(planning_log(), "幕级规划不完整或被截断 act={} expected={} errors={}", act_id,
              chapter_count, text::repr(ordered_json(errors)));
    ordered_json result = failed;
    result["error"] = kIncompletePlan;
    result["error_code"] = unusable_model_answer().code;
    result["message"] = act_plan_problem_text(chapters, chapter_count);
    result["validation_errors"] = errors;
    return result;
  }
  ordered_json rows = ordered_json::array();
  // Outlines are filled in after validation, so the checker sees the rows exactly as the model
  // gave them.
  for (const ordered_json& row : chapters) rows.push_back(with_outline(row));
  ordered_json result{{"success", true}, {"act_id", act_id}, {"chapters", rows}};
  // Shown, not refused: the author reads the plan before it is stored.
  if (const auto warning = plan_language_warning(chapters, "本幕章节规划")) {
    result["language_warning"] =
        *warning + "；确认前请检查，或在「模型设置」中换用能写中文的模型后重新生成";
  }
  return result;
}

// Runs in fixed phases: check the chain, prepare the rows, wait for queued saves, replace the
// chapters through the store, then publish variables. The first four can throw; trouble in the
// last is logged and the confirmation still succeeds.
ordered_json ContinuousPlanningService::confirm_act_planning(const std::string& act_id,
                                                             const ordered_json& chapters) {
  VLOG_INFO(planning_log(), "Confirming act planning for act {}", act_id);
  const auto act = story_node_repo_.get_by_id(act_id);
  if (!act) throw ActNotFoundError(kActNotFound + act_id);
  if (act->node_type != domain::NodeType::kAct) throw NotAnActError(fmt::format(kNotAnAct, act_id));
  // Refers into the local act, which lives until the function returns; the build callback below
  // uses it too.
  const std::string& novel_id = act->novel_id;

  const int row_count = chapters.is_array() ? static_cast<int>(chapters.size()) : 0;
  // The expected count is the chain's own length, so a list can fail here on its content but not
  // on a count mismatch. Whether that length suits the act's surroundings is decided by the store.
  const std::vector<std::string> errors = validate_lightweight_act_plan(chapters, row_count);
  if (!errors.empty()) {
    VLOG_WARN(planning_log(), "确认的幕级规划不完整 act={} errors={}", act_id,
              text::repr(ordered_json(errors)));
    // An empty chain needs its own message: with 0 given and 0 expected, act_plan_problem_text
    // would find no faulty row and end up complaining about the numbering.
    if (row_count == 0) throw ActPlanningRefused(kEmptyPlan);
    throw ActPlanningRefused(act_plan_problem_text(chapters, row_count));
  }

  // Everything that can refuse a row is settled before the first change, so
  // a refusal leaves the tree, the rows and the Variable Hub as they were.
  std::vector<PreparedRow> prepared;
  for (int position = 0; position < row_count; ++position) {
    PreparedRow item;
    item.row = normalize_act_chapter_row(chapters[position], position + 1);
    item.title = item.row["title"].get<std::string>();
    if (item.row["outline"].is_string()) item.outline = item.row["outline"].get<std::string>();
    item.elements = prepare_elements(chapters[position], position + 1);
    prepared.push_back(std::move(item));
  }
  if (stores_.act_chapters == nullptr) throw vellumor::text::RuntimeError(kNoChapterStore);
  // A chapter save queued just before must be stored before the chain looks
  // at which chapters hold text.
  if (stores_.write_barrier != nullptr) stores_.write_barrier->wait();

  // Called by the store once ids and numbers are assigned. Slots and prepared rows are paired by
  // position without a bounds check, so there must be no more slots than rows. Locals are captured
  // by reference, so the callback must not be kept beyond this call.
  const auto build = [&](const std::vector<domain::ActChapterSlot>& slots) {
    domain::ActChapterBatch batch;
    for (std::size_t position = 0; position < slots.size(); ++position) {
      const PreparedRow& item = prepared[position];
      // The chapters are ordered directly after their act: an act at order index 20 gives its rows
      // 21, 22, 23 and so on.
      domain::StoryNode node(slots[position].id, novel_id, domain::NodeType::kChapter,
                             slots[position].number, item.title,
                             act->order_index + 1 + static_cast<int>(position));
      node.parent_id = act_id;
      node.planning_status = domain::PlanningStatus::kConfirmed;
      node.planning_source = domain::PlanningSource::kAiAct;
      node.outline = item.outline;
      const std::string pov = json_fields::plain_field(item.row, "pov_character_id");
      if (!pov.empty()) node.pov_character_id = pov;
      // These two metadata keys are what ChapterPreplanningService reads later: act_row_for takes
      // the slim row, older_plan_of the full plan. Renaming either one here would hide it from
      // that service.
      node.metadata = {{"act_chapter_plan", item.row["act_chapter_plan"]}};
      if (text::is_truthy(item.row["chapter_plan"]))
        node.metadata["chapter_plan"] = item.row["chapter_plan"];
      for (const PreparedRow::Element& element : item.elements) {
        // Uses the node's id, so this loop has to run before the node is moved into the batch. The
        // element's own id is "elem-" and eight hex digits of a new UUID.
        batch.elements.emplace_back("elem-" + ids::uuid4_hex().substr(0, 8), node.id, element.type,
                                    element.element_id, element.relation, element.importance);
      }
      // Outlines and nodes are parallel lists; a missing outline is added as "" so that the same
      // index keeps meaning the same chapter.
      batch.row_outlines.push_back(item.outline.value_or(""));
      batch.nodes.push_back(std::move(node));
    }
    return batch;
  };
  std::size_t element_count = 0;
  for (const PreparedRow& item : prepared) element_count += item.elements.size();
  // The refusal check and the replacement happen inside this one call. The rows are handed over as
  // a callback because their ids and numbers are not known before the store has chosen the slots.
  const domain::ActChapterReplacement replacement =
      stores_.act_chapters->replace_act_chapters(*act, row_count, build);
  if (replacement.refusal != domain::ActChapterRefusal::kNone) {
    const std::string message = conflict_message(replacement, row_count);
    VLOG_WARN(planning_log(), "[ActPlanning] act={} 未写入：{}", act_id, message);
    throw ActPlanningConflict(message);
  }

  // Runs after the chapters are stored, so variables never describe a chain that was refused.
  if (stores_.variable_hub != nullptr) {
    for (std::size_t position = 0; position < replacement.slots.size(); ++position) {
      const PreparedRow& item = prepared[position];
      const int number = replacement.slots[position].number;
      // Without an outline the chapter gets none of the four variables, not just no outline.
      if (!item.outline || item.outline->empty()) continue;
      const ordered_json cast = item.row.contains("characters") && !item.row["characters"].is_null()
                                    ? item.row["characters"]
                                    : ordered_json::array();
      try {
        // One call per chapter, inside its own try block: a failure costs that chapter's variables
        // and the loop goes on with the next.
        stores_.variable_hub->set_values(
            {plan_variable(novel_id, number, "chapter.number", number, "integer", "章节序号"),
             plan_variable(novel_id, number, "chapter.title", item.title, "string", "章节标题"),
             plan_variable(novel_id, number, "chapter.outline", *item.outline, "string",
                           "章节执行剧本"),
             plan_variable(novel_id, number, "character.active_cast", cast, "list",
                           "本章登场角色")});
      } catch (const std::exception& error) {
        VLOG_DEBUG(planning_log(), "[ActPlanning] 写入章节执行剧本变量失败 novel={} chapter={}: {}",
                   novel_id, number, error.what());
      }
    }
  }

  // The element count comes from the prepared rows, so elements skipped for want of an id are not
  // included.
  return {{"success", true},
          {"created_chapters", row_count},
          {"created_elements", element_count},
          {"message", "已写入 " + std::to_string(row_count) + " 个章节（本幕旧规划已替换）"}};
}

}  // namespace vellumor::application
