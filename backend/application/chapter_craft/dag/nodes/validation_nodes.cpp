/*
 * Runs six checks on chapter text or on a novel's records, each through a service taken from the
 * node. The bodies share one pattern: set neutral results, call the service inside a guarded step
 * that overwrites them, then build the node result from whatever stands. A neutral result can
 * therefore mean either that nothing was found or that the check did not run. Only the style check
 * can answer with a warning status; its limit comes from the node's configured thresholds.
 */
#include <stdexcept>

#include "application/chapter_craft/dag/nodes/node_bodies.h"
#include "application/ports/analysis_services.h"

// The checks of a written chapter: style drift, tension, machine-prose
// audit, foreshadowing payoff, narrative synchronisation and the knowledge
// graph's inference. The run's text is no stored chapter, so the checks store
// nothing; only the inference of an already stored chapter keeps its triples.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// A threshold that is missing or not a number yields the fallback, so a badly typed setting does
// not stop the check.
double valn_threshold(const domain::NodeConfig& config, const char* key, double fallback) {
  const auto found = config.thresholds.find(key);
  return found != config.thresholds.end() && found->is_number() ? found->get<double>() : fallback;
}

// Inputs come before context, and a value that is unreadable, zero or negative is passed over: an
// input of 0 with a context of 7 gives 7. The answer 0 means that neither names a chapter, and
// callers must handle it.
int valn_chapter(const WorkflowJson& inputs, const WorkflowJson& context) {
  for (const auto* source : {&inputs, &context}) {
    if (const auto* value = input_value(*source, "chapter_number")) {
      if (const auto number = whole_number(*value); number && *number > 0)
        return static_cast<int>(*number);
    }
  }
  return 0;
}

// Raises the alert when either the service says so or the drift passes the threshold.
domain::NodeResult style_body(WorkflowNode& node, const WorkflowJson& inputs,
                              const WorkflowJson& context) {
  double drift_score = 0.0;
  bool drift_alert = false;
  node.guarded("VoiceDriftService 调用失败: ", [&] {
    // Two steps: the service entry is a getter, and the object it returns may itself be null, so
    // both are checked before use.
    const auto voice = require_service(node.services().voice_drift, "文风偏离服务")();
    if (!voice) throw std::runtime_error("文风偏离服务 不可用");
    // The empty object in place of the inputs means the novel is identified by the run's context
    // alone.
    const auto [similarity, alert] = voice->check_text(novel_id_of(WorkflowJson::object(), context),
                                                       input_text(inputs, "content"));
    // A similarity of 1.0 is the author's own voice: the drift is its distance.
    drift_score = similarity ? 1.0 - *similarity : 0.0;
    drift_alert = alert;
  });
  // The comparison is strict. With the default 0.5, a similarity of 0.5 gives a drift of 0.5 and
  // no alert from here, while 0.4 gives 0.6 and raises it. Without a similarity the drift is 0 and
  // the service's own alert still counts.
  if (drift_score > valn_threshold(node.config(), "drift_warning", 0.5)) drift_alert = true;
  return node_result({{"drift_score", drift_score}, {"drift_alert", drift_alert}},
                     drift_alert ? domain::NodeStatus::kWarning : domain::NodeStatus::kSuccess,
                     {{"drift_score", drift_score}});
}

domain::NodeResult tension_body(WorkflowNode& node, const WorkflowJson& inputs,
                                const WorkflowJson& context) {
  // All four scores start at zero, and that is what the node returns if scoring fails.
  TensionScores scores{0.0, 0.0, 0.0, 0.0};
  node.guarded("TensionScoringService 调用失败: ", [&] {
    int chapter = valn_chapter(WorkflowJson::object(), context);
    // A context without a usable chapter is scored as chapter 1, because valn_chapter answers 0 in
    // that case.
    scores = require_service(node.services().tension, "张力评分服务")(input_text(inputs, "content"),
                                                                      chapter > 0 ? chapter : 1);
  });
  return node_result({{"plot_tension", scores.plot},
                      {"emotional_tension", scores.emotional},
                      {"pacing_tension", scores.pacing},
                      {"composite", scores.composite}},
                     domain::NodeStatus::kSuccess, {{"composite", scores.composite}});
}

domain::NodeResult anti_ai_body(WorkflowNode& node, const WorkflowJson& inputs,
                                const WorkflowJson& context) {
  double severity = 0.0;
  WorkflowJson hits = WorkflowJson::array();
  WorkflowJson recommendations = WorkflowJson::array();
  node.guarded("ClicheScanner 调用失败: ", [&] {
    // The text has no stored chapter to be named by, so the scan gets a label made from the run: a
    // dag_run_id of "42" becomes "dag:42".
    const WorkflowJson report = require_service(node.services().anti_ai_scan, "Anti-AI 审计服务")(
        "dag:" + input_text(context, "dag_run_id"), input_text(inputs, "content"));
    // Each field of the report is checked for its type on its own, so one malformed field keeps
    // its neutral value without losing the others.
    if (const auto* value = input_value(report, "severity_score"); value && value->is_number()) {
      severity = value->get<double>();
    }
    if (const auto* value = input_value(report, "hits"); value && value->is_array()) hits = *value;
    if (const auto* value = input_value(report, "recommendations"); value && value->is_array()) {
      recommendations = *value;
    }
  });
  return node_result(
      {{"severity_score", severity}, {"hits", hits}, {"recommendations", recommendations}},
      domain::NodeStatus::kSuccess, {{"severity_score", severity}});
}

domain::NodeResult foreshadow_check_body(WorkflowNode& node, const WorkflowJson& inputs,
                                         const WorkflowJson& context) {
  long long recovered = 0;
  long long pending = 0;
  double rate = 0.0;
  node.guarded("伏笔雷达调用失败: ", [&] {
    // The registry's own statuses: "resolved" is paid off, "planted" waits.
    for (const auto& status : require_service(node.services().foreshadowing_statuses,
                                              "伏笔登记")(novel_id_of(inputs, context))) {
      // A status other than these two counts on neither side, so it does not affect the rate.
      if (status == "resolved") ++recovered;
      if (status == "planted") ++pending;
    }
    // The check prevents 0/0, which would yield NaN. Three resolved and one planted give 3 / 4 *
    // 100 = 75.
    if (recovered + pending > 0)
      rate = static_cast<double>(recovered) / static_cast<double>(recovered + pending) * 100.0;
  });
  return node_result({{"recovered", recovered}, {"pending", pending}, {"recovery_rate", rate}},
                     domain::NodeStatus::kSuccess, {{"recovery_rate", rate}});
}

domain::NodeResult narrative_body(WorkflowNode& node, const WorkflowJson& inputs,
                                  const WorkflowJson& context) {
  WorkflowJson outputs = {{"summary", ""},
                          {"events", WorkflowJson::array()},
                          {"triples", WorkflowJson::array()},
                          {"causal_edges", WorkflowJson::array()}};
  node.guarded("ChapterAftermathPipeline 调用失败: ", [&] {
    const int chapter = valn_chapter(WorkflowJson::object(), context);
    const WorkflowJson bundle =
        require_service(node.services().narrative_bundle, "叙事同步提取服务")(
            novel_id_of(WorkflowJson::object(), context), input_text(inputs, "content"),
            chapter > 0 ? chapter : 1);
    outputs["summary"] = input_text(bundle, "summary");
    // Maps the bundle's key names to the node's output names. A list that is missing or not an
    // array leaves the empty array set above.
    for (const auto& [from, to] :
         {std::pair{"timeline_events", "events"}, std::pair{"relation_triples", "triples"},
          std::pair{"causal_edges", "causal_edges"}}) {
      if (const auto* value = input_value(bundle, from); value && value->is_array())
        outputs[to] = *value;
    }
  });
  return node_result(std::move(outputs));
}

// Unlike the tension and narrative checks, this one does not fall back to chapter 1: inference
// needs a chapter that really exists, so without a number the service is not called and the list
// stays empty. Novel and chapter may both come from the inputs here.
domain::NodeResult kg_infer_body(WorkflowNode& node, const WorkflowJson& inputs,
                                 const WorkflowJson& context) {
  WorkflowJson triples = WorkflowJson::array();
  const int chapter = valn_chapter(inputs, context);
  if (chapter > 0) {
    node.guarded("KnowledgeGraphService 调用失败: ", [&] {
      WorkflowJson answer = require_service(node.services().kg_infer, "知识图谱推断服务")(
          novel_id_of(inputs, context), chapter);
      if (answer.is_array()) triples = std::move(answer);
    });
  }
  return node_result({{"inferred_triples", triples}});
}

}  // namespace

NodeBodies validation_node_bodies() {
  const WorkflowJson empty = WorkflowJson::array();
  return {
      {"val_style", node_factory(style_body, {{"drift_score", 0.0}, {"drift_alert", false}})},
      {"val_tension", node_factory(tension_body, {{"composite", 0.0}})},
      {"val_anti_ai",
       node_factory(anti_ai_body,
                    {{"severity_score", 0.0}, {"hits", empty}, {"recommendations", empty}})},
      {"val_foreshadow", node_factory(foreshadow_check_body,
                                      {{"recovered", 0}, {"pending", 0}, {"recovery_rate", 0.0}})},
      {"val_narrative",
       node_factory(
           narrative_body,
           {{"summary", ""}, {"events", empty}, {"triples", empty}, {"causal_edges", empty}})},
      {"val_kg_infer", node_factory(kg_infer_body, {{"inferred_triples", empty}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
