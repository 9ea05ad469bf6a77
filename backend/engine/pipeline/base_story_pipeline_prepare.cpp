/*
 * Picks the chapter to write and gathers what the writer needs, handing everything on through the
 * PipelineContext. The lookup sets the chapter number, node and outline; governance checks that
 * outline and stores a budget; the plan step may replace the outline with an execution plan; the
 * last step turns outline and budget into the context text. They must run in that order, since
 * each relies on fields set before it. Lookup and planning errors fail the run's step, an
 * unavailable governance service only skips its step, and context building makes do with whatever
 * sources answer.
 */
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "application/planning/chapter_planning_policy.h"
#include "application/planning/chapter_preplanning_service.h"
#include "application/ports/autopilot_services.h"
#include "application/ports/generation_services.h"
#include "application/ports/narrative_state_services.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/chapter/autopilot_claim.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/chapter/chapter_row_index.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/novel/novel_repository.h"
#include "domain/structure/story_node_repository.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/pipeline_log.h"
#include "engine/pipeline/writing_progress.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

// The four preparation steps: find the chapter, governance, the execution
// plan and the generation context.
namespace vellumor::engine::pipeline {
namespace {

using Json = nlohmann::ordered_json;

// Applies only to the context_builder route; the workflow call is given no token limit here.
constexpr int kBuilderTokenBudget = 20000;
// Applied after sorting by importance, so the entries cut off are the least important ones.
constexpr std::size_t kMaxForeshadowLines = 3;

// Takes the first text that is not empty: outline, then description, then title. A node with only
// a title therefore still gives the planner something to work from.
std::string node_outline(const domain::StoryNode& node) {
  if (node.outline && !node.outline->empty()) return *node.outline;
  if (node.description && !node.description->empty()) return *node.description;
  return node.title;
}

// An unknown or empty importance ranks 2, between "low" and "high", so an unexpected word neither
// jumps the queue nor drops to its end.
int importance_rank(const std::string& importance) {
  if (importance == "critical") return 4;
  if (importance == "high") return 3;
  if (importance == "low") return 1;
  return 2;
}

// Gives strings without their JSON quotes and everything else as JSON: "hint" becomes hint, 2
// becomes 2, and a list keeps its brackets.
std::string json_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// Walks the chapters in number order and stops at the first one the autopilot may write. With 1
// and 2 completed and 3 empty it settles on 3, even if 4 is empty too. Nothing is written here;
// only the context is filled.
StepResult BaseStoryPipeline::step_find_next_chapter(PipelineContext& context) {
  log_step("find_next_chapter", "定位待写章节");
  if (!context.story_node_repo) return StepResult::fail("story_node_repo 未设置，无法定位章节");
  try {
    std::vector<domain::StoryNode> nodes =
        context.story_node_repo->get_chapters_by_novel(context.novel_id);
    std::erase_if(nodes, [](const domain::StoryNode& node) { return !node.is_chapter(); });
    // The loop below takes the first open chapter, so the order decides which one is written. The
    // stable sort keeps nodes with equal numbers in the order the repository gave them.
    std::stable_sort(
        nodes.begin(), nodes.end(),
        [](const domain::StoryNode& a, const domain::StoryNode& b) { return a.number < b.number; });

    // A failed lookup fails the step: counting it as "unwritten" would have
    // the pipeline rewrite a completed chapter after a database hiccup.
    std::map<int, domain::ChapterRowSummary> rows;
    // Both are needed: the index tells whose text a row holds, and the repository supplies the
    // text itself.
    const bool indexed = context.chapter_repository && context.chapter_row_index;
    if (indexed) {
      for (auto& row : context.chapter_row_index->list_summaries(context.novel_id)) {
        // Copied out before the row is moved, so the key does not depend on a row that is being
        // emptied. If two rows share a number, emplace keeps the first.
        const int number = row.number;
        rows.emplace(number, std::move(row));
      }
    }
    for (const auto& node : nodes) {
      std::optional<domain::Chapter> stored;
      if (context.chapter_repository) {
        if (indexed) {
          // Only a chapter without text, or the autopilot's own unfinished
          // one, is written: the author's text is never replaced.
          const auto row = rows.find(node.number);
          const domain::ChapterRowSummary* summary = row == rows.end() ? nullptr : &row->second;
          // A null summary stands for a chapter without a row, and the claim rule decides that
          // case as well.
          if (domain::autopilot_claim(summary) != domain::AutopilotClaim::kOpen) continue;
          // A chapter without a row has no text to fetch, so the lookup is saved and stored stays
          // empty.
          if (summary != nullptr) {
            stored = context.chapter_repository->find_by_number(domain::NovelId(context.novel_id),
                                                                node.number);
          }
        } else {
          // Without the row index the owner of a text is unknown: any text
          // is taken as the author's.
          stored = context.chapter_repository->find_by_number(domain::NovelId(context.novel_id),
                                                              node.number);
          // Here a completed chapter is passed over even when its text is blank, and a draft with
          // any visible text is passed over too.
          if (stored && (stored->status == domain::ChapterStatus::kCompleted ||
                         !text::is_blank(stored->content()))) {
            continue;
          }
        }
      }
      context.chapter_node = node;
      context.chapter_number = node.number;
      context.outline = node_outline(node);
      // This is the text that step_save_chapter backs up before replacing it; it is empty when the
      // chapter has no row yet.
      context.existing_content = stored ? text::strip(stored->content()) : "";
      // Reset before the lookup, so a missing novel or a failed read leaves 0 and not the position
      // of an earlier chapter. The position is a convenience, which is why its failure is only
      // logged.
      context.start_beat_index = 0;
      if (context.novel_repository) {
        try {
          if (const auto novel =
                  context.novel_repository->get_by_id(domain::NovelId(context.novel_id))) {
            context.start_beat_index = novel->current_beat_index;
          }
        } catch (const std::exception& error) {
          VLOG_DEBUG(pipeline_logger(), "[{}] 读取节拍进度失败: {}", context.novel_id,
                     error.what());
        }
      }
      return StepResult::ok("定位到第 " + std::to_string(node.number) + " 章");
    }
    // Reached when no node is open, which includes a novel that has no chapter nodes at all.
    return StepResult::fail("所有章节已写完，无需继续");
  } catch (const std::exception& error) {
    return StepResult::fail(std::string("章节定位失败: ") + error.what());
  }
}

// Uses two nested try blocks with different outcomes. A failing governance service skips the step,
// and a failing evolution gate is only logged, but a gate that answers and does not pass fails the
// step.
StepResult BaseStoryPipeline::step_prepare_governance(PipelineContext& context) {
  try {
    if (!context.governance_service) throw std::runtime_error("叙事治理服务不可用");
    const Json answer =
        context.governance_service->prepare_chapter(context.novel_id, context.chapter_number);
    // A missing or wrongly typed entry becomes an empty object, so both optionals hold a value
    // from here on and can be dereferenced. step_build_context leaves out its budget section when
    // the object is empty.
    const auto member = [&answer](const char* key) {
      const auto found = answer.find(key);
      return found != answer.end() && found->is_object() ? *found : Json::object();
    };
    context.governance_budget = member("budget");
    context.governance_context_request = member("context_request");
    // The copies in metadata travel on to the composer, because step_generate_with_composer hands
    // over the whole metadata object.
    context.metadata["governance_budget"] = *context.governance_budget;
    context.metadata["governance_context_request"] = *context.governance_context_request;

    try {
      if (!context.evolution_gate) throw std::runtime_error("演化闸门服务不可用");
      application::ports::EvolutionGateRequest request;
      request.novel_id = context.novel_id;
      request.chapter_number = context.chapter_number;
      request.outline_content = context.outline;
      const application::ports::EvolutionGateReport report = context.evolution_gate->check(request);
      const Json report_map = report.to_dict();
      // Stored before the verdict is looked at, so a failed check leaves its report behind for
      // whoever reads the context.
      context.evolution_continuity_report = report_map;
      context.metadata["evolution_continuity_report"] = report_map;
      if (!report.is_pass) {
        // The message quotes at most three repairs. The min keeps the end iterator inside the
        // list: a plan of two entries yields two, and an empty plan yields an empty list.
        std::vector<std::string> first(
            report.repair_plan.begin(),
            report.repair_plan.begin() + std::min<std::size_t>(3, report.repair_plan.size()));
        return StepResult::fail("写前连续性检查未通过：" + text::join(first, "；"));
      }
    } catch (const std::exception& error) {
      VLOG_WARN(pipeline_logger(), "[{}] 写前连续性检查失败: {}", context.novel_id, error.what());
    }

    // Sent only when the gate passed or could not be asked; a failed check has already returned.
    writing_progress(context, "governance_prepare", "叙事预算与连续性", 1,
                     Json{{"current_chapter_number", context.chapter_number},
                          {"governance_budget", *context.governance_budget},
                          {"evolution_continuity_report", context.evolution_continuity_report
                                                              ? *context.evolution_continuity_report
                                                              : Json()}});
    return StepResult::ok("叙事治理预算已准备");
  } catch (const std::exception& error) {
    VLOG_WARN(pipeline_logger(), "[{}] 叙事治理预算准备失败: {}", context.novel_id, error.what());
    return StepResult::skip_step(std::string("叙事治理预算准备失败: ") + error.what());
  }
}

// Makes sure context.outline holds an execution plan for the whole chapter, reusing one that is
// already rendered and otherwise having one generated. Later steps read the outline as the plan:
// context building, the composer request and the policy check.
StepResult BaseStoryPipeline::step_prepare_chapter_plan(PipelineContext& context) {
  log_step("prepare_chapter_plan", "章节执行剧本准备");
  // The chapter is written in one piece, so beats left on the context must not reach the later
  // steps.
  context.beats.clear();
  const std::string outline = text::strip(context.outline);
  if (outline.empty()) return StepResult::fail("章节执行剧本为空，无法整章生成");
  // A rendered plan is kept untouched and costs no model call, which is why this route works
  // without an llm_service.
  if (application::has_rendered_chapter_execution_plan(outline)) {
    context.metadata["chapter_plan_mode"] = "full_chapter_script";
    context.metadata["outline_plan_mode"] = "full_chapter_script";
  } else {
    // Required even when a preplanning service was supplied, so the check stands ahead of the
    // choice between the two.
    if (!context.llm_service) return StepResult::fail("llm_service 未设置，无法生成章前执行剧本");
    try {
      if (context.chapter_preplanning_service) {
        context.outline = context.chapter_preplanning_service->ensure_execution_plan(
            context.novel_id, context.chapter_number, context.chapter_node, outline,
            context.target_word_count);
      } else {
        // Without a supplied service a planner is built for this one call. It receives plain
        // pointers to the hub and the repositories, so the hub is declared first and outlives it.
        persistence::SqliteVariableHubRepository hub(persistence::get_database());
        application::ChapterPreplanningService preplanner(
            *context.llm_service, infrastructure::prompts::get_prompt_gateway(),
            context.chapter_repository.get(), context.story_node_repo.get(), &hub);
        context.outline = preplanner.ensure_execution_plan(context.novel_id, context.chapter_number,
                                                           context.chapter_node, outline,
                                                           context.target_word_count);
      }
    } catch (const std::exception& error) {
      return StepResult::fail(std::string("章前执行剧本生成失败: ") + error.what());
    }
    // Recorded only after planning succeeded; a failure has returned above and leaves the mode
    // entries alone.
    context.metadata["chapter_plan_mode"] = "chapter_preplan";
    context.metadata["outline_plan_mode"] = "chapter_preplan";
  }
  VLOG_INFO(pipeline_logger(), "[{}] 第 {} 章使用整章执行剧本生成，plan_chars={} target_words={}",
            context.novel_id, context.chapter_number, text::code_point_length(context.outline),
            context.target_word_count);
  return StepResult::ok();
}

// Builds the text in layers: a base from the workflow or, failing that, from the builder, then the
// governance budget, then due foreshadowing. Each source has its own try block, so one failure
// costs only its own layer, and the step returns ok whatever was found.
StepResult BaseStoryPipeline::step_build_context(PipelineContext& context) {
  log_step("build_context",
           "组装上下文，目标 " + std::to_string(context.target_word_count) + " 字");
  bool have_bundle = false;
  if (context.chapter_workflow) {
    try {
      Json bundle = context.chapter_workflow->prepare_chapter_generation(
          context.novel_id, context.chapter_number, context.outline, std::nullopt, false);
      // A missing key and a null both give an empty text, which for the voice anchors triggers the
      // second attempt below.
      const auto text_of = [&bundle](const char* key) {
        const auto found = bundle.find(key);
        return found != bundle.end() && !found->is_null() ? json_text(*found) : std::string();
      };
      context.context_text = text_of("context");
      const auto tokens = bundle.find("context_tokens");
      context.context_tokens =
          tokens != bundle.end() && tokens->is_number() ? tokens->get<int>() : 0;
      context.voice_anchors = text_of("voice_anchors");
      // The lambda above reads bundle by reference, so every text_of call has to come before this
      // move. The flag follows last: a throw on the way leaves it false, and the builder then
      // overwrites the context text.
      context.bundle = std::move(bundle);
      have_bundle = true;
      VLOG_INFO(pipeline_logger(), "[{}] 上下文（workflow）: {} 字符, 约 {} tokens",
                context.novel_id, text::code_point_length(context.context_text),
                context.context_tokens);
    } catch (const std::exception& error) {
      VLOG_WARN(pipeline_logger(), "chapter_workflow 准备失败，降级到 context_builder: {}",
                error.what());
    }
  }
  if (!have_bundle && context.context_builder) {
    try {
      context.context_text = context.context_builder->build_context(
          context.novel_id, context.chapter_number, context.outline, kBuilderTokenBudget);
      VLOG_INFO(pipeline_logger(), "[{}] 上下文（builder）: {} 字符", context.novel_id,
                text::code_point_length(context.context_text));
    } catch (const std::exception& error) {
      VLOG_WARN(pipeline_logger(), "context_builder 构建失败: {}", error.what());
    }
  }
  // Anchors from the workflow are preferred; the builder is asked only when they are empty.
  if (context.voice_anchors.empty() && context.context_builder) {
    try {
      context.voice_anchors =
          context.context_builder->build_voice_anchor_system_section(context.novel_id);
    } catch (const std::exception&) {
      context.voice_anchors.clear();
    }
  }

  if (context.governance_budget && context.governance_budget->is_object() &&
      !context.governance_budget->empty()) {
    const Json& budget = *context.governance_budget;
    // Missing entries fall back to the strictest reading: a budget of {"max_new_storylines": 2}
    // allows two new storylines, zero debt closures and the reveal level hint.
    const auto value_or = [&budget](const char* key, Json fallback) {
      const auto found = budget.find(key);
      return json_text(found != budget.end() ? *found : fallback);
    };
    // The first line starts with two line breaks of its own, which sets the section off from the
    // text it is appended to.
    std::vector<std::string> lines = {
        "\n\n=== 本章叙事治理预算 ===",
        "- 最多新增故事线：" + value_or("max_new_storylines", 0),
        "- 最多回收叙事债务：" + value_or("max_debt_closures", 0),
        "- 允许揭秘等级：" + value_or("allowed_reveal_level", "hint"),
        "- 世界线规则：优先推进、交汇或回收现有世界线；不要随意开新主线/支线/暗线。",
        "- "
        "新线约束：若预算允许新增，也必须由既有人物、地点、道具或未结因果触发，并在章内给出可追踪的"
        "世界切片变化。",
        "- 回滚约束：避免写出会破坏已存档人物状态、地点占用、道具归属和已公开真相的情节。",
    };
    const auto tags = budget.find("must_serve_promise_tags");
    if (tags != budget.end() && tags->is_array() && !tags->empty()) {
      std::vector<std::string> names;
      for (const auto& tag : *tags) names.push_back(json_text(tag));
      lines.push_back("- 必须服务承诺标签：" + text::join(names, "、"));
    }
    const auto notes = budget.find("notes");
    if (notes != budget.end() && notes->is_array()) {
      for (const auto& note : *notes) lines.push_back("- " + json_text(note));
    }
    // Appended and not assigned, so the base text from either route is kept.
    context.context_text += text::join(lines, "\n");
  }

  if (context.foreshadowing_repository) {
    try {
      const auto registry =
          context.foreshadowing_repository->get_by_novel_id(domain::NovelId(context.novel_id));
      if (registry) {
        std::vector<domain::SubtextLedgerEntry> due;
        for (const auto& entry : registry->subtext_entries()) {
          const auto resolve = entry.suggested_resolve_chapter();
          // Picks pending entries that are overdue or fall due within two chapters. When writing
          // chapter 10, a suggested chapter of 12 or earlier qualifies and 13 does not; an entry
          // without a suggestion is left out.
          if (entry.status() == "pending" && resolve && *resolve <= context.chapter_number + 2)
            due.push_back(entry);
        }
        // Highest importance first; entries of equal rank stay in the registry's order.
        std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
          return importance_rank(a.importance()) > importance_rank(b.importance());
        });
        if (!due.empty()) {
          std::vector<std::string> lines;
          // With five entries due, the first three are written out, and the log line counts those
          // three.
          for (std::size_t idx = 0; idx < due.size() && idx < kMaxForeshadowLines; ++idx) {
            lines.push_back("- " + due[idx].question() + "（埋于第" +
                            std::to_string(due[idx].chapter()) + "章）");
          }
          context.context_text += "\n\n=== 本章应推进的伏笔 ===\n" + text::join(lines, "\n");
          VLOG_INFO(pipeline_logger(), "[{}] 注入 {} 条待兑现伏笔到生成上下文", context.novel_id,
                    lines.size());
        }
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(pipeline_logger(), "伏笔注入失败（跳过）: {}", error.what());
    }
  }
  return StepResult::ok();
}

}  // namespace vellumor::engine::pipeline
