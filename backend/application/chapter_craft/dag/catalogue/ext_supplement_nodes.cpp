/*
 * Describes the node types that extract structured data or a summary from chapter content. They
 * share one shape: a required content port, a 60-second timeout, the validation category and a
 * single output. They differ in library key, output and the node type named in their default edge,
 * which for the summary is ctx_memory.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> ext_supplement_node_types() {
  using domain::NodeCategory;
  // One rule copied into each row, so a change here affects all four types. It asks only that the
  // content key is there; an empty text still meets it, unlike with InputRule::non_empty.
  const auto content = InputRule::present("content");
  // In the summary row, summary_type:text="checkpoint" keeps its inner quotes because the default
  // is parsed as JSON; a bare word would throw while the list is built. The foreshadow_context
  // port of the sync row is optional and plays no part in its rule.
  return {
      catalogue_entry({"ext_state",
                       "StateExtractionNode",
                       "状态提取",
                       NodeCategory::kValidation,
                       "#0891b2",
                       "chapter-state-extraction",
                       60,
                       true,
                       true,
                       {"val_narrative"},
                       {"content"},
                       "9维度结构化状态提取：人物、关系、伏笔、事件、时间线、故事线"},
                      {"content:text!"}, {"state_json:json"}, content),
      catalogue_entry(
          {"ext_style",
           "StyleAnalysisNode",
           "文风指纹",
           NodeCategory::kValidation,
           "#0e7490",
           "style-analysis",
           60,
           true,
           true,
           {"val_style"},
           {"content"},
           "8维度文风指纹提取：叙事视角、台词比、描写深度、情绪浓度、节奏、感官、修辞、句式"},
          {"content:text!"}, {"style_fingerprint:json"}, content),
      catalogue_entry({"ext_narrative_sync",
                       "NarrativeSyncExtractionNode",
                       "叙事同步提取",
                       NodeCategory::kValidation,
                       "#155e75",
                       "chapter-narrative-sync",
                       60,
                       true,
                       true,
                       {"val_foreshadow"},
                       {"content", "foreshadow_context"},
                       "增强版叙事提取：为后续大纲修正提供精准的'状态机'快照"},
                      {"content:text!", "foreshadow_context:text"}, {"sync_json:json"}, content),
      catalogue_entry({"ext_summary",
                       "SummaryNode",
                       "摘要生成",
                       NodeCategory::kValidation,
                       "#164e63",
                       "summary-checkpoint",
                       60,
                       true,
                       true,
                       {"ctx_memory"},
                       {"content", "summary_type"},
                       "多粒度摘要生成：checkpoint/act/part/volume"},
                      {"content:text!", "summary_type:text=\"checkpoint\""}, {"summary_text:text"},
                      content),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
