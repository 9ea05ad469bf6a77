/*
 * Settles the text a chapter is written from by trying three sources in turn: the outline passed
 * in, a plan held in the node's metadata, then one streamed model answer. The same marker check
 * decides at each stage whether a text counts as a plan. A text from the second or third source
 * goes through store, which changes the local copy of the node and then writes to whichever stores
 * are present. Errors in the node lookup and in those writes end in a debug log line, while errors
 * from the ledger, the prompt or the model leave the call before anything is stored.
 */
#include "application/planning/chapter_preplanning_service.h"

#include <nlohmann/json.hpp>

#include "application/ai/stage_trace.h"
#include "application/novels/chapter_ids.h"
#include "application/planning/chapter_continuity_ledger.h"
#include "application/planning/plan_language.h"
#include "application/planning/planning_log.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/ports/llm_service.h"
#include "domain/structure/story_node_repository.h"
#include "domain/variables/variable_hub_repository.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/llm_json/expected_shape.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

constexpr char kPreplanNode[] = "planning-chapter-preplan";

// Gives null both for metadata that is no object and for a missing key, so callers test the value
// alone and cannot tell a stored null from an absent entry.
ordered_json metadata_entry(const domain::StoryNode& node, const char* key) {
  if (!node.metadata.is_object()) return nullptr;
  const auto it = node.metadata.find(key);
  return it == node.metadata.end() ? ordered_json() : *it;
}

// The slim act row of the node, or a minimal one from what is known.
ordered_json act_row_for(const std::optional<domain::StoryNode>& node, const std::string& outline) {
  if (node) {
    const ordered_json row = metadata_entry(*node, "act_chapter_plan");
    if (row.is_object() && !row.empty()) return row;
  }
  // Falls back from outline to description to title. With no outline and no description, a node
  // titled "雨夜" gives "雨夜" as its main event; with no node either, the main event stays empty.
  std::string main_event = outline;
  if (main_event.empty() && node) main_event = node->description.value_or("");
  if (main_event.empty() && node) main_event = node->title;
  // Fields with no known value are written as empty text or empty lists, so the row dumped into
  // the prompt shows them blank instead of leaving them out.
  return {{"main_event", main_event}, {"handoff_from_previous", ""},
          {"handoff_to_next", ""},    {"required_threads", ordered_json::array()},
          {"location_hint", ""},      {"cast_hint", ordered_json::array()}};
}

// Looks first at the "chapter_plan" entry that confirm_act_planning writes beside the slim row,
// then at a plan nested inside the row itself. Null means there is none, and the caller tests for
// exactly that.
ordered_json older_plan_of(const std::optional<domain::StoryNode>& node) {
  if (!node) return nullptr;
  ordered_json plan = metadata_entry(*node, "chapter_plan");
  if (text::is_truthy(plan)) return plan;
  const ordered_json row = metadata_entry(*node, "act_chapter_plan");
  if (row.is_object() && row.contains("chapter_plan") && text::is_truthy(row["chapter_plan"]))
    return row["chapter_plan"];
  return nullptr;
}

}  // namespace

ChapterPreplanningService::ChapterPreplanningService(
    domain::LLMService& llm_service, const infrastructure::prompts::PromptGateway& prompt_gateway,
    domain::ChapterRepository* chapter_repo, domain::StoryNodeRepository* story_node_repo,
    domain::VariableHubValues* variable_hub, ChapterPlanningPolicy policy)
    : llm_service_(llm_service),
      prompt_gateway_(prompt_gateway),
      chapter_repo_(chapter_repo),
      story_node_repo_(story_node_repo),
      variable_hub_(variable_hub),
      policy_(std::move(policy)) {}

std::optional<domain::StoryNode> ChapterPreplanningService::find_chapter_node(
    const std::string& novel_id, int chapter_number) {
  if (story_node_repo_ == nullptr) return std::nullopt;
  try {
    // Both ends of the range are the same number, so this asks for one chapter; if several nodes
    // share it, the first is taken.
    auto nodes =
        story_node_repo_->get_chapter_nodes_in_range(novel_id, chapter_number, chapter_number);
    if (!nodes.empty()) return std::move(nodes.front());
  } catch (const std::exception& error) {
    VLOG_DEBUG(planning_log(), "[ChapterPreplan] chapter node lookup failed: {}", error.what());
  }
  return std::nullopt;
}

std::string ChapterPreplanningService::ensure_execution_plan(
    const std::string& novel_id, int chapter_number, std::optional<domain::StoryNode> chapter_node,
    const std::string& current_outline, std::optional<int> target_words) {
  const std::string outline = text::strip(current_outline);
  // Five of the seven markers are enough, so a plan that lacks two titles is kept and one that
  // lacks three is not. This exit comes before the node lookup and stores nothing.
  if (has_rendered_chapter_execution_plan(outline)) return outline;
  if (!chapter_node) chapter_node = find_chapter_node(novel_id, chapter_number);

  const ordered_json act_row = act_row_for(chapter_node, outline);
  const ordered_json older_plan = older_plan_of(chapter_node);
  if (!older_plan.is_null()) {
    const std::string rendered = render_chapter_execution_plan(older_plan);
    // A plan kept as text can fail this check for want of markers. It is not lost then: it goes
    // into the prompt below as "legacy_chapter_plan".
    if (has_rendered_chapter_execution_plan(rendered)) {
      store(novel_id, chapter_number, chapter_node, rendered, older_plan);
      return rendered;
    }
  }

  const ContinuityLedger ledger =
      ChapterContinuityLedgerService(chapter_repo_, story_node_repo_, policy_)
          .build_for_chapter(novel_id, chapter_number);
  // Chapter 7 without a titled node is called "第7章" in the prompt.
  const std::string title = chapter_node && !chapter_node->title.empty()
                                ? chapter_node->title
                                : "第" + std::to_string(chapter_number) + "章";
  // Structured values are dumped to JSON text and lists are joined, so the template receives plain
  // strings beside the two numbers. A missing word target is passed as 0.
  const ordered_json variables = {
      {"chapter_number", chapter_number},
      {"chapter_title", title},
      {"act_chapter_plan", json_text::dump_unescaped(act_row)},
      {"continuity_ledger", ledger.to_prompt_text()},
      {"previous_ending", ledger.previous_ending},
      {"recent_chapters", json_text::dump_unescaped(ledger.recent_events_json())},
      {"character_state", text::join(ledger.character_state, "、")},
      {"unresolved_threads", text::join(ledger.unresolved_threads, "、")},
      {"legacy_chapter_plan",
       older_plan.is_null() ? std::string() : json_text::dump_unescaped(older_plan)},
      {"target_chapter_words", target_words.value_or(0)}};
  // The prompt's variables name no book, so the trace is told it here: a
  // call traced without its book is missing from the book's traces.
  const llm::CallTraceScope call_trace(ai::stage_trace(novel_id, "pipeline.chapter.script"));
  const domain::Prompt prompt =
      prompt_gateway_
          .render(infrastructure::prompts::PLANNING_CHAPTER_PREPLAN_CONTRACT(), variables)
          .prompt;
  const domain::GenerationConfig config =
      llm::generation_config_from_profile("planning_chapter_preplan");
  std::string answer;
  // The lambda writes into the local answer by reference and returns true for each piece, so this
  // side never cuts the stream short; parsing starts once the whole text has been collected.
  llm_service_.stream_generate(prompt, config, [&](std::string_view piece) {
    answer.append(piece);
    return true;
  });

  const llm_json::LlmJsonParse parsed = llm_json::parse_llm_json_to_dict(answer);
  // The order of the tests matters: the value is dereferenced only after it is known to be
  // present.
  if (!parsed.errors.empty() || !parsed.value || !parsed.value->is_object()) {
    throw ChapterPreplanError(kPreplanRequiresJsonObject + text::join(parsed.errors, "; "));
  }
  // A model may wrap the plan in one extra object; read it inside.
  const ordered_json reply =
      llm_json::expected_object(*parsed.value, {"chapter_plan", "outline"}).value_or(*parsed.value);
  // A plan a model wrote in another language would send the writer off in it.
  if (const auto warning = plan_language_warning(reply, "模型返回的章前执行剧本")) {
    // A wrong language ends the call here, before the plan is read or stored. plan_act_chapters
    // merely attaches the same kind of warning, since its result is shown to the author first.
    throw ChapterPreplanError(*warning + "；请在「模型设置」中换用能写中文的模型后点「重试」");
  }
  const ordered_json plan_value =
      reply.contains("chapter_plan") ? reply["chapter_plan"] : ordered_json();
  // An object that fills no section still renders seven titled "（待补充）"
  // sections; taken as a plan it would send the writer off with nothing.
  std::string plan_text = plan_value.is_object() && !chapter_plan_has_section_content(plan_value)
                              ? std::string()
                              : render_chapter_execution_plan(plan_value);
  // The reply's own outline is a second chance for an empty plan text only. A "chapter_plan" given
  // as text without enough markers is not empty, so it skips this step and fails the check below.
  if (plan_text.empty() && reply.contains("outline") && reply["outline"].is_string()) {
    const std::string reply_outline = text::strip(reply["outline"].get<std::string>());
    if (has_rendered_chapter_execution_plan(reply_outline)) plan_text = reply_outline;
  }
  if (!has_rendered_chapter_execution_plan(plan_text))
    throw ChapterPreplanError(kPreplanRequiresSevenSections);

  // When the text came from the reply's outline, plan_value may be null or an object without
  // content; it is still recorded as the model gave it, next to the text that was used.
  store(novel_id, chapter_number, chapter_node, plan_text, plan_value);
  VLOG_INFO(
      planning_log(),
      "[ChapterPreplan] novel={} chapter={} generated execution plan chars={} target_words={}",
      novel_id, chapter_number, text::code_point_length(plan_text),
      target_words ? std::to_string(*target_words) : std::string("None"));
  return plan_text;
}

// The three writes are independent: each has its own try block, so a failure in one leaves the
// others to run. The node is taken by reference and keeps its new outline and metadata even when
// the update fails.
void ChapterPreplanningService::store(const std::string& novel_id, int chapter_number,
                                      std::optional<domain::StoryNode>& node,
                                      const std::string& plan_text,
                                      const ordered_json& plan_value) {
  if (node) {
    try {
      node->outline = plan_text;
      // Starts from the existing metadata so that other entries, such as the slim act row, survive
      // the update. Metadata that is no object is replaced by a fresh one.
      ordered_json metadata = node->metadata.is_object() ? node->metadata : ordered_json::object();
      metadata["chapter_preplan"] = {{"source_node_key", kPreplanNode},
                                     {"chapter_plan", plan_value}};
      node->metadata = std::move(metadata);
      if (story_node_repo_ != nullptr) story_node_repo_->update(*node);
    } catch (const std::exception& error) {
      VLOG_DEBUG(planning_log(), "[ChapterPreplan] story node outline persist failed: {}",
                 error.what());
    }
  }
  if (chapter_repo_ != nullptr) {
    try {
      auto row = chapter_repo_->find_by_number(domain::NovelId(novel_id), chapter_number);
      // An existing row gets a new outline and keeps its other fields. A missing row is created
      // only when a node is known; with neither, this store is left untouched.
      if (row) {
        row->outline = plan_text;
        chapter_repo_->save(*row);
      } else if (node) {
        // The node's id may be held by another chapter's row after a
        // renumbering: never overwrite it, take a free id instead.
        const std::string base = node->id.empty()
                                     ? "chapter-" + novel_id + "-" + std::to_string(chapter_number)
                                     : node->id;
        const std::string title =
            node->title.empty() ? "第" + std::to_string(chapter_number) + "章" : node->title;
        chapter_repo_->save(domain::Chapter(free_chapter_id(*chapter_repo_, base),
                                            domain::NovelId(novel_id), chapter_number, title, "",
                                            plan_text));
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(planning_log(), "[ChapterPreplan] chapter outline persist failed: {}",
                 error.what());
    }
  }
  if (variable_hub_ != nullptr && !plan_text.empty()) {
    try {
      domain::VariableWrite write;
      write.key = "chapter.outline";
      write.value = plan_text;
      // Chapter 7 of novel "n1" gives "novel_id:n1|chapter_number:7". chapter_context_key in the
      // act planning code builds the same string for its "chapter.outline", so a change of format
      // must be made in both places.
      write.context_key =
          "novel_id:" + novel_id + "|chapter_number:" + std::to_string(chapter_number);
      write.source_node_key = kPreplanNode;
      write.source_trace_id = kPreplanNode;
      write.display_name = "章节执行剧本";
      write.scope = "chapter";
      write.stage = "planning";
      variable_hub_->set_value(write);
    } catch (const std::exception& error) {
      VLOG_DEBUG(planning_log(), "[ChapterPreplan] variable hub persist failed: {}", error.what());
    }
  }
}

}  // namespace vellumor::application
