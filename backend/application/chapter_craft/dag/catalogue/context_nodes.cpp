/*
 * Describes the context node types, which gather story material before a chapter is written. Each
 * row requires novel_id and leaves rule, mode and icon at their defaults: always, library-first
 * and none. Several outputs, such as voice_block, fact_lock and debt_due_block, carry the names of
 * exec_writer input ports, so renaming one means changing both sides.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> context_node_types() {
  using domain::NodeCategory;
  // "novel_id:text!" yields a required text port, while "chapter_number:score" yields an optional
  // one with no default set. The blueprint row is the only one here with can_disable false. Its
  // default edges name ctx_memory and exec_beat, and ctx_memory names exec_beat in turn; the other
  // three name exec_writer.
  return {
      catalogue_entry({"ctx_blueprint", "BlueprintNode", "剧本基建", NodeCategory::kContext, "#6366f1",
                       "context-blueprint", 30, false, true, {"ctx_memory", "exec_beat"}, {"novel_id"},
                       "从 BibleService 提取世界规则、禁忌、氛围"},
                      {"novel_id:text!"}, {"world_rules:text", "taboos:text", "atmosphere:text"}),
      catalogue_entry({"ctx_foreshadow", "ForeshadowNode", "伏笔注入器", NodeCategory::kContext, "#f59e0b",
                       "context-foreshadow", 30, true, true, {"exec_writer"}, {"novel_id", "chapter_number"},
                       "从 ContextBudgetAllocator T0 槽提取伏笔信息"},
                      {"novel_id:text!", "chapter_number:score"}, {"foreshadowing_block:text"}),
      catalogue_entry({"ctx_voice", "VoiceNode", "角色声线注入", NodeCategory::kContext, "#ec4899",
                       "voice-style-analysis", 30, true, true, {"exec_writer"}, {"novel_id", "chapter_number"},
                       "style_constraint_builder + character_state_vector"},
                      {"novel_id:text!", "chapter_number:score"}, {"voice_block:text", "nervous_habits:text"}),
      catalogue_entry({"ctx_memory", "MemoryNode", "记忆引擎", NodeCategory::kContext, "#8b5cf6", "context-memory", 30,
                       true, true, {"exec_beat"}, {"novel_id", "chapter_number"},
                       "ContextAssembler (feed-forward) 记忆注入"},
                      {"novel_id:text!", "chapter_number:score"}, {"fact_lock:text", "entity_memory:text"}),
      catalogue_entry({"ctx_debt", "DebtNode", "叙事债务", NodeCategory::kContext, "#f97316", "context-debt", 20, true,
                       true, {"exec_writer"}, {"novel_id"}, "ContextAssembler DEBT_DUE 槽注入"},
                      {"novel_id:text!"}, {"debt_due_block:text"}),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
