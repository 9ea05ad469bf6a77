/*
 * Describes one node type that takes a novel, a chapter and characters and gives three prop texts.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

// Nothing loads this module, so its type is not in the registry.
std::vector<CatalogueEntry> prop_node_types() {
  // The rule tests novel_id alone and wants a value: {"novel_id": ""} fails it, while {"novel_id":
  // "n1"} meets it even without chapter_number.
  return {
      catalogue_entry({"ctx_prop_state",
                       "PropStateNode",
                       "道具状态",
                       domain::NodeCategory::kProp,
                       "#f59e0b",
                       "",
                       5,
                       true,
                       true,
                       {"ctx_voice", "exec_beat"},
                       {},
                       "在章节生成前注入道具当前状态（T0 锁 + 建议 + 一致性警告）"},
                      {"novel_id:text!", "chapter_number:text!", "character_ids:list"},
                      {"prop_fact_lock:text", "prop_suggestions:text", "prop_warnings:text"},
                      InputRule::non_empty({"novel_id"})),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
