/*
 * Turns a chapter outline, with an optional beat sheet, into a packed chapter execution plan. The
 * body collects inputs and context into a PlanRequest and hands it to the async planner; a
 * std::exception from there becomes a one-atom recovery plan with warning status instead of an
 * error. The node class holds a WorkflowNode that was given this body and forwards to it, while
 * its base class marks it as a planning node. The function at the end maps the type name to a
 * builder of that class.
 */
#include <chrono>
#include <stdexcept>

#include "application/chapter_craft/dag/nodes/node_bodies.h"
#include "application/chapter_craft/dag/plan/abstract_planning_node.h"
#include "application/chapter_craft/dag/plan/outline_planner.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"

// The chapter pre-plan: the outline (or its beat sheet) becomes a chapter
// execution plan that the beat node projects.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// The function-local static looks the logger up on the first call, not during static
// initialisation, and the language makes that first call thread-safe.
const auto& partition_log() {
  static const auto log = logging::get_logger("application.engine.dag.nodes.outline_partition");
  return log;
}

// Strings count by emptiness alone, so "false" and "0" are both true, while the number 0, null and
// an empty array or object are false.
bool pocn_truthy(const WorkflowJson& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_null()) return false;
  return !value.empty();
}

// A blank text must return early: npos as the start would make substr throw. For " ab " the first
// kept index is 1 and the last 2, so the length is 2 - 1 + 1 = 2.
std::string pocn_trimmed(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

std::map<std::string, double> pocn_metrics(const ChapterExecutionPlan& plan) {
  return {{"atom_count", static_cast<double>(plan.atoms.size())},
          {"target_words", static_cast<double>(plan.envelope.target_chapter_words)}};
}

domain::NodeResult outline_partition_body(WorkflowNode& node, const WorkflowJson& inputs,
                                          const WorkflowJson& context) {
  // A steady clock, so a change of the system time cannot distort the measured duration.
  const auto started = std::chrono::steady_clock::now();
  const std::string outline = input_text(inputs, "outline");
  int target = 2500;
  if (const auto* given = input_value(inputs, "target_chapter_words")) {
    target = static_cast<int>(whole_number(*given).value_or(2500));
  }
  // Outside what a plan accepts even the recovery plan would be refused: the
  // target is brought into range so the node always answers a plan.
  if (target < kMinTargetChapterWords || target > kMaxTargetChapterWords) {
    const int clamped =
        target < kMinTargetChapterWords ? kMinTargetChapterWords : kMaxTargetChapterWords;
    VLOG_WARN(partition_log(), "planning_outline_partition: 目标字数 {} 超出 {}–{}，按 {} 规划",
              target, kMinTargetChapterWords, kMaxTargetChapterWords, clamped);
    target = clamped;
  }
  PlanRequest request;
  request.target_chapter_words = target;
  // A blank id leaves novel_id at its default instead of storing an empty text.
  if (const std::string id = input_text(context, "novel_id"); !id.empty()) request.novel_id = id;
  if (const auto* chapter = input_value(context, "chapter_number"))
    request.chapter_number = whole_number(*chapter);
  request.beat_sheet_json =
      beat_sheet_input(input_value(inputs, "beat_sheet_json"), "beat_sheet_json 解析失败，已忽略");
  const auto* use_llm = input_value(inputs, "use_llm");
  // Planning with the model is the default: only a flag that is present and falsy turns it off.
  request.use_llm = use_llm ? pocn_truthy(*use_llm) : true;
  request.decomposition_label = kAsyncPlanLabel;
  // The provider is a callable that may be unset; calling it unchecked would throw, and without it
  // the request keeps its default llm_service.
  if (node.services().llm) request.llm_service = node.services().llm();
  // A lambda, so each return path measures up to its own end; the recovery path thus includes the
  // time spent on the failed attempt.
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  try {
    const ChapterExecutionPlan plan = build_chapter_execution_plan_async(outline, request);
    return AbstractPlanningNode::pack_plan_result(plan, domain::NodeStatus::kSuccess, elapsed(),
                                                  std::nullopt, pocn_metrics(plan));
  } catch (const std::exception& failure) {
    const std::string message = text::error_text(failure);
    VLOG_ERROR(partition_log(), "planning_outline_partition 失败: {}", message);
    std::vector<PlanAtomSpec> atoms;
    // A blank outline adds no atom, so the recovery plan then reports an atom_count of 0.
    // Otherwise the whole trimmed outline becomes the single atom "b1".
    if (const std::string intent = pocn_trimmed(outline); !intent.empty()) {
      atoms.emplace_back("b1", intent, 1.0, std::nullopt,
                         WorkflowJson{{"decomposition_mode", "error_single_outline"}});
    }
    // Built inside the handler, where the try above no longer catches: an exception from here
    // leaves the body. It therefore relies on the target already being in range.
    const ChapterExecutionPlan recovery(
        PlanningEnvelope(request.novel_id, request.chapter_number, target), std::move(atoms),
        WorkflowJson::object(), WorkflowJson{{"mode", "error_single_outline"}, {"error", message}});
    return AbstractPlanningNode::pack_plan_result(recovery, domain::NodeStatus::kWarning, elapsed(),
                                                  message, pocn_metrics(recovery));
  }
}

// Stands on the planning node base, as every plan-producing type does; the
// shared node machinery does the work.
class PlanningOutlinePartitionNode final : public AbstractPlanningNode {
 public:
  // Bases are initialised before members, so the base reads meta, config and services before node_
  // takes build by move. Services may be null, and the base then gets null prompts.
  explicit PlanningOutlinePartitionNode(NodeBuild build)
      : AbstractPlanningNode(build.meta, build.config,
                             build.services ? build.services->prompts : nullptr),
        node_(std::move(build), outline_partition_body, WorkflowJson::object()) {}
  domain::NodeResult execute(const WorkflowJson& inputs, const WorkflowJson& context) override {
    return node_.execute(inputs, context);
  }
  bool validate_inputs(const WorkflowJson& inputs) const override {
    return node_.validate_inputs(inputs);
  }

 private:
  WorkflowNode node_;
};

}  // namespace

NodeBodies planning_chapter_outline_node_bodies() {
  return {{"planning_outline_partition", [](NodeBuild build) -> std::unique_ptr<BaseNode> {
             return std::make_unique<PlanningOutlinePartitionNode>(std::move(build));
           }}};
}

}  // namespace vellumor::application::chapter_craft::dag
