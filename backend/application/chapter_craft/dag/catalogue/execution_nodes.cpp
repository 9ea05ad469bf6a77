/*
 * Describes the execution node types: planning, writing, beats and scene analysis. Planning and
 * scene name exec_beat in their default edges, and the beat type names exec_writer, whose beats
 * port matches its output. The writer and beat entries are built first as locals, because they
 * need settings that catalogue_entry has no parameter for, and are then moved into the list.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> execution_node_types() {
  using domain::NodeCategory;
  // No port is required and the rule defaults to always, so the writer can run with whatever
  // blocks have arrived. The beats and debt_due_block ports are not among its prompt variables; a
  // new input meant for the prompt has to be added to both lists.
  auto writer = catalogue_entry(
      {"exec_writer",
       "WriterNode",
       "剧情引擎",
       NodeCategory::kExecution,
       "#ef4444",
       "chapter-generation-main",
       300,
       false,
       true,
       {"val_style", "val_tension", "val_anti_ai"},
       {"context", "outline", "voice_block", "fact_lock", "foreshadowing_block",
        "behavior_protocol", "character_state_lock", "allowlist_block", "nervous_habits"},
       "AutoNovelGenerationWorkflow — Anti-AI 协议化章节生成；全托管时由 "
       "ChapterConductor（铺陈/收束/着陆）控节拍，不做事后硬截断"},
      {"context:text", "outline:text", "voice_block:text", "beats:list", "foreshadowing_block:text",
       "debt_due_block:text", "fact_lock:text", "behavior_protocol:text",
       "character_state_lock:text", "allowlist_block:text", "nervous_habits:text"},
      {"content:text", "word_count:score"});
  // Each row pairs a library key with the variable it fills. If behavior_protocol arrives missing,
  // null or empty, BaseNode::resolve_prompt fetches "anti-ai-behavior-protocol" and puts its
  // rendered text there; a non-empty value from another node is kept. The variable names must
  // match the input ports above.
  writer.meta.library_sub_keys = {
      {"anti-ai-behavior-protocol", "behavior_protocol", "Anti-AI 行为协议 P1-P5+R1-R8", false},
      {"anti-ai-character-state-lock", "character_state_lock", "角色状态锁 L4", false},
      {"anti-ai-allowlist-explain", "allowlist_block", "场景化白名单 L3", false},
  };
  auto beat = catalogue_entry({"exec_beat",
                               "BeatNode",
                               "节拍放大器",
                               NodeCategory::kExecution,
                               "#14b8a6",
                               "autopilot-stream-beat",
                               60,
                               true,
                               true,
                               {"exec_writer"},
                               {"outline"},
                               "承接 plan_outline 的 chapter_plan_json；缺失时构建 "
                               "ChapterExecutionPlan，再统一投影为 beats"},
                              {"outline:text!", "chapter_plan_json:json",
                               "target_chapter_words:score=2500", "beat_sheet_json:json"},
                              {"beats:list"});
  // The name must equal the one in the port spec exactly, as describe_port passes over an unknown
  // name silently.
  describe_port(beat, true, "chapter_plan_json",
                "来自 planning_outline_partition（plan_outline）的标准 ChapterExecutionPlan JSON");
  describe_port(
      beat, true, "beat_sheet_json",
      "可选 BeatSheet JSON；仅作为 ChapterExecutionPlan 构建输入，不直接投影为 runtime beats");
  // This order is the registration order, not the order of building above. The writer and beat
  // locals are moved from here and must not be read afterwards.
  return {
      catalogue_entry({"exec_planning",
                       "PlanningNode",
                       "规划引擎",
                       NodeCategory::kExecution,
                       "#3b82f6",
                       "macro-planning",
                       120,
                       false,
                       true,
                       {"exec_beat"},
                       {"novel_id", "target_chapters"},
                       "PlanningService.generate_macro_plan"},
                      {"novel_id:text!", "target_chapters:score"},
                      {"macro_plan:text", "act_plan:text"}),
      std::move(writer),
      std::move(beat),
      catalogue_entry({"exec_scene",
                       "SceneNode",
                       "场景导演",
                       NodeCategory::kExecution,
                       "#a855f7",
                       "scene-director",
                       60,
                       true,
                       true,
                       {"exec_beat"},
                       {"outline"},
                       "SceneDirectorService 场景分析"},
                      {"content:text", "outline:text!"}, {"scene_analysis:json"}),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
