/*
 * Lists six node types that measure or record something about a finished text. The lists of type
 * names split them: val_style, val_tension and val_anti_ai name gw_circuit, while val_narrative
 * leads to val_foreshadow, val_kg_infer and then gw_review. Four of them share one rule on
 * content; val_foreshadow and val_kg_infer, which both take novel_id, pass no rule of their own.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> validation_node_types() {
  using domain::NodeCategory;
  // Presence is enough here: {"content": ""} meets the rule, so a body must be ready for an empty
  // text.
  const auto content = InputRule::present("content");
  // An entry that ends after its output ports, as val_foreshadow and val_kg_infer do, gets the
  // default rule of catalogue_entry. Adding an entry without a rule therefore does not give it the
  // content check of its neighbours.
  return {
      catalogue_entry({"val_style", "StyleNode", "文风警报器", NodeCategory::kValidation, "#ec4899", "voice-drift", 180,
                       true, true, {"gw_circuit"}, {"voice_fingerprint", "scene_type", "drift_threshold", "content"},
                       "VoiceDriftService 文风偏离检测"},
                      {"content:text!", "voice_fingerprint:text"}, {"drift_score:score", "drift_alert:boolean"},
                      content),
      catalogue_entry({"val_tension", "TensionNode", "张力评估器", NodeCategory::kValidation, "#f59e0b",
                       "tension-scoring", 60, true, true, {"gw_circuit"}, {"content"}, "TensionScoringService 叙事张力评估"},
                      {"content:text!"},
                      {"plot_tension:score", "emotional_tension:score", "pacing_tension:score", "composite:score"},
                      content),
      catalogue_entry({"val_anti_ai", "AntiAINode", "Anti-AI 审计", NodeCategory::kValidation, "#ef4444",
                       "cliche-scan", 60, true, true, {"gw_circuit"}, {"content"}, "ClicheScanner AI 模式检测与审计"},
                      {"content:text!"}, {"severity_score:score", "hits:list", "recommendations:list"}, content),
      catalogue_entry({"val_foreshadow", "ForeshadowCheckNode", "伏笔雷达", NodeCategory::kValidation, "#22c55e",
                       "foreshadow-check", 30, true, false, {"val_kg_infer"}, {}, "ForeshadowingRegistry 伏笔回收检测"},
                      {"novel_id:text!", "content:text!"}, {"recovered:score", "pending:score", "recovery_rate:score"}),
      catalogue_entry({"val_narrative", "NarrativeNode", "叙事同步", NodeCategory::kValidation, "#06b6d4",
                       "chapter-aftermath", 180, true, true, {"val_foreshadow"}, {"content"},
                       "ChapterAftermathPipeline 叙事同步"},
                      {"content:text!"}, {"summary:text", "events:list", "triples:list", "causal_edges:list"}, content),
      catalogue_entry({"val_kg_infer", "KGInferNode", "KG推断", NodeCategory::kValidation, "#8b5cf6", "kg-inference",
                       120, true, false, {"gw_review"}, {}, "KnowledgeGraphService.infer_from_chapter"},
                      {"novel_id:text!", "chapter_number:score"}, {"inferred_triples:list"}),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
