/*
 * Describes the anti-AI node types as data rows that catalogue_entry turns into entries. Five of
 * the six produce a text block, run under the always rule and use the inject prompt mode. The
 * audit differs: it reads finished content, needs that key present and reports scores, hits and an
 * assessment. Blocks and consumers are linked by port name, as with allowlist_block, which the
 * allowlist type outputs and the behaviour type takes in.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> anti_ai_node_types() {
  using domain::NodeCategory;
  // BaseNode::effective() singles out only the template-only and library-only modes, so there this
  // mode resolves in the same order as library-first.
  const auto inject = domain::PromptMode::kInject;
  // The rule and the "!" on a port are separate data: scene_type is marked required on its port,
  // while this rule names no key.
  const auto always = InputRule::always();
  // The values after the library key are timeout in seconds, can_disable and is_configurable, in
  // that order; the two booleans could be swapped without a compile error. In the finale row,
  // "is_final_chapter:boolean=false" becomes an optional boolean port whose default is JSON false.
  // The audit row leaves out the mode and so gets library-first.
  return {
      catalogue_entry({"anti_ai_behavior", "BehaviorProtocolNode", "行为协议", NodeCategory::kAntiAi, "#dc2626",
                       "anti-ai-behavior-protocol", 10, true, true, {"exec_writer"}, {"nervous_habits", "allowlist_block"},
                       "L1+L2 核心协议：协议化指令(P1-P5)替代禁令清单，替换策略(R1-R8)"},
                      {"nervous_habits:text", "allowlist_block:text"}, {"behavior_protocol:text"}, always, inject),
      catalogue_entry({"anti_ai_allowlist", "AllowlistNode", "白名单解释器", NodeCategory::kAntiAi, "#e11d48",
                       "anti-ai-allowlist-explain", 10, true, true, {"anti_ai_behavior"},
                       {"scene_type", "allowed_patterns", "forbidden_patterns"},
                       "L3 场景化豁免：战斗/悬疑/恐怖/告白场景部分AI味模式允许"},
                      {"scene_type:text!", "allowed_patterns:text", "forbidden_patterns:text"}, {"allowlist_block:text"},
                      always, inject),
      catalogue_entry({"anti_ai_char_lock", "CharacterStateLockNode", "角色状态锁", NodeCategory::kAntiAi, "#be123c",
                       "anti-ai-character-state-lock", 10, true, true, {"anti_ai_behavior"},
                       {"character_name", "physical_state", "emotional_baseline", "nervous_habit", "voice_print"},
                       "L4 角色状态向量：声线指纹+紧张习惯+反应模式三维度锁定"},
                      {"character_name:text!", "physical_state:text", "emotional_baseline:text", "nervous_habit:text",
                       "voice_print:text"},
                      {"character_state_lock:text"}, always, inject),
      catalogue_entry({"anti_ai_mid_refresh", "MidGenerationRefreshNode", "生成中刷新", NodeCategory::kAntiAi, "#9f1239",
                       "anti-ai-mid-generation-refresh", 10, true, true, {"exec_writer"},
                       {"content_so_far", "refresh_instructions"}, "L5+L6 上下文配额+Token级拦截刷新指令"},
                      {"content_so_far:text!", "refresh_instructions:text"}, {"refresh_block:text"}, always, inject),
      catalogue_entry({"anti_ai_audit", "ChapterAuditNode", "章后审计", NodeCategory::kAntiAi, "#881337",
                       "anti-ai-chapter-audit", 60, true, true, {"review_improvement"}, {"content"},
                       "L7 章后审计：35+增强模式扫描，涵盖8大类AI味检测"},
                      {"content:text!"},
                      {"total_hits:score", "severity_score:score", "hits:list", "overall_assessment:text"},
                      InputRule::present("content")),
      catalogue_entry({"anti_ai_finale", "FinaleEnhancementNode", "终章增强", NodeCategory::kAntiAi, "#4c0519",
                       "anti-ai-finale-enhancement", 10, true, true, {"exec_writer"}, {"content", "is_final_chapter"},
                       "终章/尾声段落的 Anti-AI 增强注入"},
                      {"content:text!", "is_final_chapter:boolean=false"}, {"finale_block:text"}, always, inject),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
