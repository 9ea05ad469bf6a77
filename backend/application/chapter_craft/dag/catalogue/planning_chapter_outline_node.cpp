/*
 * Builds the entry of one planning node type, then adds port texts, its slot in the default graph
 * and the planning mark to that same entry before handing it over.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> planning_chapter_outline_node_types() {
  // The rule asks for the key alone, so {"outline": ""} still meets it in inputs_meet_rule.
  auto entry = catalogue_entry({"planning_outline_partition",
                                "PlanningOutlinePartitionNode",
                                "章纲节拍划分",
                                domain::NodeCategory::kPlanning,
                                "#059669",
                                "outline-beat-partition",
                                90,
                                true,
                                true,
                                {"exec_writer"},
                                {"outline", "target_chapter_words"},
                                "规划节点 · 把章纲拆成节拍；需要模型时使用提示词库的模板"},
                               {"outline:text!", "target_chapter_words:score=2500",
                                "beat_sheet_json:json", "use_llm:boolean=true"},
                               {"chapter_plan_json:json"}, InputRule::present("outline"));
  // The flag is true for an input port and false for an output. The name repeats the one in the
  // port string without type or default, so renaming a port means editing both places.
  describe_port(entry, true, "target_chapter_words", "整章目标字数");
  describe_port(entry, true, "use_llm", "章纲没有节拍结构时是否请模型拆分");
  describe_port(entry, false, "chapter_plan_json", "本章执行计划");
  // The slot is copied into the entry by the assignment below, so its fields must be filled in
  // before that.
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
