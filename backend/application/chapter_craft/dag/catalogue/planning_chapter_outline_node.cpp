#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> planning_chapter_outline_node_types() {
  auto entry = catalogue_entry(
      {"planning_outline_partition", "PlanningOutlinePartitionNode", "章纲节拍划分", domain::NodeCategory::kPlanning,
       "#059669", "outline-beat-partition", 90, true, true, {"exec_writer"}, {"outline", "target_chapter_words"},
       "抽象规划节点 · 章纲 → atoms；LLM 提示词取自 Vellumor"},
      {"outline:text!", "target_chapter_words:score=2500", "beat_sheet_json:json", "use_llm:boolean=true"},
      {"chapter_plan_json:json"}, InputRule::present("outline"));
  describe_port(entry, true, "target_chapter_words", "整章目标字数（Vellumor 模板变量 target_chapter_words）");
  describe_port(entry, true, "use_llm", "无章纲结构与 BeatSheet 时是否调用 LLM 分解（经 Vellumor 渲染提示词）");
  describe_port(entry, false, "chapter_plan_json", "ChapterExecutionPlan 序列化");
  domain::DefaultDagSlot slot;
  slot.instance_id = "plan_outline";
  slot.position = {320.0, 120.0};
  slot.incoming_from = {"ctx_blueprint", "ctx_memory"};
  slot.outgoing_to = {"exec_beat"};
  entry.meta.default_dag_slot = slot;
  entry.is_planning_node = true;
  return {std::move(entry)};
}

}  // namespace vellumor::application::chapter_craft::dag
