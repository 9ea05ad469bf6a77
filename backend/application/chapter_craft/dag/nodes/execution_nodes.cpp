/*
 * Gathers inputs for planning, drafting, beat splitting and scene analysis, hands them to a
 * service or the model, and returns what comes back as node outputs. Service calls run inside
 * node.guarded and write to variables declared before it, so a failure leaves an empty plan, beat
 * list or analysis under the usual key. The writer guards only its style block and then asks the
 * model directly. The bodies keep no state of their own between runs.
 */
#include <stdexcept>

#include "application/chapter_craft/dag/nodes/node_bodies.h"
#include "application/chapter_craft/dtos/scene_director_dtos.h"
#include "application/ports/generation_services.h"
#include "infrastructure/logging/logger.h"

// The nodes that produce the chapter: macro planning, the writer, the beat
// amplifier and the scene director. The writer's text goes into the run
// state only: no node writes chapter text or chapter rows.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

const auto& execution_log() {
  static const auto log = logging::get_logger("application.engine.dag.nodes.execution");
  return log;
}

// 0 and the empty text count as missing.
std::optional<long long> exec_positive(const WorkflowJson* value) {
  if (!value || (value->is_string() && value->get<std::string>().empty())) return std::nullopt;
  const auto number = whole_number(*value);
  if (number && *number == 0) return std::nullopt;
  // A value that is present but no whole number counts as 1, not as missing. In beat_body such a
  // context value therefore also stops the search in the inputs.
  return number ? number : std::optional<long long>(1);
}

domain::NodeResult planning_body(WorkflowNode& node, const WorkflowJson& inputs,
                                 const WorkflowJson& context) {
  std::string macro_plan;
  const std::string novel_id = novel_id_of(inputs, context);
  node.guarded("PlanningService 调用失败: ", [&] {
    int target = 0;
    if (const auto* given = input_value(inputs, "target_chapters")) {
      if (const auto number = whole_number(*given); number && *number >= 1)
        target = static_cast<int>(*number);
    }
    // This service is optional, so it is tested and not required: demanding it would throw and
    // lose the plan over a number that has a fallback.
    if (target == 0 && node.services().novel_target_chapters) {
      target = node.services().novel_target_chapters(novel_id).value_or(0);
    }
    // The target is the input if it is at least 1, else the novel's own number, else 100. An input
    // of 0 with a stored 120 gives 120; with nothing stored it gives 100.
    if (target < 1) target = 100;
    const WorkflowJson answer =
        require_service(node.services().macro_plan, "宏观规划服务")(novel_id, target);
    const std::string plan_text = input_text(answer, "plan_text");
    // The most readable form wins: the plan text, then the structure as text, then the whole
    // answer as text.
    if (!plan_text.empty()) {
      macro_plan = plan_text;
    } else if (const auto* structure = input_value(answer, "structure")) {
      macro_plan = prompt_text(*structure);
    } else {
      macro_plan = prompt_text(answer);
    }
  });
  return node_result({{"macro_plan", macro_plan}, {"act_plan", ""}});
}

domain::NodeResult writer_body(WorkflowNode& node, const WorkflowJson& inputs,
                               const WorkflowJson&) {
  const auto* beats = input_value(inputs, "beats");
  // The beats only switch the style service between its two modes; their content is not put into
  // the variables here.
  const bool beat_mode = beats && beats->is_array() && !beats->empty();
  WorkflowJson variables = WorkflowJson::object();
  for (const char* key : {"context", "outline", "voice_block", "fact_lock", "foreshadowing_block",
                          "debt_due_block"}) {
    variables[key] = input_text(inputs, key);
  }
  // This variable, like beat_extra and beat_section below, goes into the prompt as an empty text
  // on each run.
  variables["planning_section"] = "";
  for (const char* key :
       {"behavior_protocol", "character_state_lock", "allowlist_block", "nervous_habits"}) {
    variables[key] = input_text(inputs, key);
  }
  variables["beat_extra"] = "";
  variables["beat_section"] = "";
  std::string discipline;
  // Guarded apart from the model call, so without the style service the chapter is still written,
  // with an empty discipline block.
  node.guarded("文风纪律块构建失败: ", [&] {
    discipline = require_service(node.services().prose_discipline, "文风纪律服务")(beat_mode);
  });
  variables["prose_discipline"] = discipline;
  // No answer from the model becomes an empty chapter with a count from that empty text, and the
  // status is still success.
  const std::string content = node.ask_model(variables, "", "请开始写作").value_or("");
  const long long count = char_count(content);
  return node_result({{"content", content}, {"word_count", count}}, domain::NodeStatus::kSuccess,
                     {{"word_count", static_cast<double>(count)}});
}

domain::NodeResult beat_body(WorkflowNode& node, const WorkflowJson& inputs,
                             const WorkflowJson& context) {
  BeatRequest request;
  request.outline = input_text(inputs, "outline");
  // The chapter is taken from the context before the inputs, while the word target below is looked
  // up the other way round. The fallbacks are chapter 1 and 2500 words.
  auto chapter = exec_positive(input_value(context, "chapter_number"));
  if (!chapter) chapter = exec_positive(input_value(inputs, "chapter_number"));
  request.chapter_number = static_cast<int>(chapter.value_or(1));
  const auto* target = input_value(inputs, "target_chapter_words");
  if (!target) target = input_value(context, "target_chapter_words");
  const auto words = target ? whole_number(*target) : std::nullopt;
  request.target_chapter_words = static_cast<int>(words.value_or(2500));
  request.novel_id = input_text(context, "novel_id");
  request.beat_sheet = beat_sheet_input(input_value(inputs, "beat_sheet_json"),
                                        "exec_beat: beat_sheet_json 解析失败，已忽略");
  if (const auto* plan = input_value(inputs, "chapter_plan_json"); plan && plan->is_object()) {
    // A plan without a filled `atoms` list has nothing to project beats from, so it is left out of
    // the request.
    const auto atoms = plan->find("atoms");
    if (atoms != plan->end() && atoms->is_array() && !atoms->empty()) request.plan = *plan;
  }
  WorkflowJson beats = WorkflowJson::array();
  // A missing service is settled here, before the guarded call: the node answers an empty list,
  // and warns only if there was an outline to split.
  if (!node.services().beats) {
    if (!request.outline.empty()) {
      VLOG_WARN(execution_log(),
                "exec_beat: ContextBuilder 不可用，无法从 ChapterExecutionPlan 投影 beats");
    }
    return node_result({{"beats", beats}});
  }
  node.guarded("ContextBuilder.magnify_outline_to_beats 调用失败: ", [&] {
    WorkflowJson answer = node.services().beats(request);
    // An answer of another shape is dropped, so `beats` is a list in every case.
    if (answer.is_array()) beats = std::move(answer);
  });
  return node_result({{"beats", beats}});
}

domain::NodeResult scene_body(WorkflowNode& node, const WorkflowJson& inputs,
                              const WorkflowJson& context) {
  WorkflowJson analysis = WorkflowJson::object();
  node.guarded("SceneDirectorService 调用失败: ", [&] {
    const int chapter =
        static_cast<int>(exec_positive(input_value(context, "chapter_number")).value_or(1));
    const auto director = require_service(node.services().scene_director, "场景导演服务")();
    // Two things can be missing: the service that hands out directors, caught by require_service,
    // and the director itself, which has to be checked before it is used.
    if (!director) throw std::runtime_error("场景导演服务 不可用");
    WorkflowJson answer =
        WorkflowJson(director->analyze(chapter, input_text(inputs, "outline")).to_json());
    if (answer.is_object()) analysis = std::move(answer);
  });
  return node_result({{"scene_analysis", analysis}});
}

}  // namespace

// The values given for exec_beat and exec_scene have the same shape as the empty results of their
// bodies, a list and an object.
NodeBodies execution_node_bodies() {
  return {
      {"exec_planning", node_factory(planning_body)},
      {"exec_writer", node_factory(writer_body)},
      {"exec_beat", node_factory(beat_body, {{"beats", WorkflowJson::array()}})},
      {"exec_scene", node_factory(scene_body, {{"scene_analysis", WorkflowJson::object()}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
