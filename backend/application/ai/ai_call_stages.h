#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The fixed table of the stages at which the system calls a language model,
// so that trace spans are grouped and labelled alike by the backend and the
// user interface (which carries a copy of the same rows in the same order).
namespace vellumor::ai {

// One stage: a dotted key "{domain}.{phase}.{detail}", its Chinese label, the
// business domain (the key's first part) and the semantic class ("plan",
// "write", "audit", "sync" or "generate").
struct StageDef {
  std::string_view key;
  std::string_view label;
  std::string_view domain;
  std::string_view semantic;

  bool operator==(const StageDef&) const = default;
};

inline constexpr std::array<StageDef, 39> AI_CALL_STAGES = {{
    {"autopilot.macro.planning", "宏观规划", "autopilot", "plan"},
    {"autopilot.act.beat_sheet", "幕级节拍", "autopilot", "plan"},
    {"autopilot.act.planning", "幕级规划", "autopilot", "plan"},
    {"autopilot.post_chapter.pipeline", "章后管线", "autopilot", "sync"},
    {"pipeline.chapter.script", "剧本生成", "pipeline", "plan"},
    {"pipeline.chapter.prose", "正文撰写", "pipeline", "write"},
    {"pipeline.chapter.validate", "策略校验", "pipeline", "audit"},
    {"pipeline.chapter.voice", "文风审计", "pipeline", "audit"},
    {"pipeline.chapter.tension", "张力打分", "pipeline", "audit"},
    {"dag.planning.outline", "大纲规划", "dag", "plan"},
    {"dag.planning.beat", "节拍规划", "dag", "plan"},
    {"dag.execution.prose", "正文执行", "dag", "write"},
    {"dag.execution.supplement", "补充生成", "dag", "write"},
    {"dag.review.consistency", "一致性审查", "dag", "audit"},
    {"dag.review.quality", "质量审查", "dag", "audit"},
    {"dag.validation.gate", "门禁校验", "dag", "audit"},
    {"dag.anti_ai.detect", "反AI检测", "dag", "audit"},
    {"dag.world.context", "世界观上下文", "dag", "sync"},
    {"dag.props.extract", "道具提取", "dag", "sync"},
    {"audit.chapter.review", "章节审稿", "audit", "audit"},
    {"audit.macro.refactor", "宏观重构", "audit", "audit"},
    {"analyst.style.drift", "风格漂移", "analyst", "audit"},
    {"analyst.tension.score", "张力评分", "analyst", "audit"},
    {"analyst.voice.analyze", "声线分析", "analyst", "audit"},
    {"blueprint.beat.generate", "节拍生成", "blueprint", "plan"},
    {"blueprint.continuous.plan", "连续规划", "blueprint", "plan"},
    {"blueprint.volume.summary", "卷总结", "blueprint", "sync"},
    {"world.bible.generate", "圣经生成", "world", "generate"},
    {"world.knowledge.extract", "知识抽取", "world", "sync"},
    {"world.narrative.sync", "叙事同步", "world", "sync"},
    {"memory.context.compile", "上下文编译", "memory", "sync"},
    {"memory.emotion.extract", "情感抽取", "memory", "sync"},
    {"evolution.state.change", "状态变更", "evolution", "sync"},
    {"reader.simulation.run", "读者模拟", "reader", "audit"},
    {"prop.llm.extract", "道具LLM提取", "prop", "sync"},
    {"engine.scene.generate", "场景生成", "engine", "write"},
    {"engine.scene.director", "场景导演", "engine", "plan"},
    {"engine.chapter.bridge", "章节桥接", "engine", "plan"},
    {"engine.beat.cot", "节拍思维链", "engine", "plan"},
}};

// Key -> row, built once on first use (thread-safe).
const std::unordered_map<std::string_view, StageDef>& STAGE_BY_KEY();

// The row of `key`, or nullopt for a key outside the table.
std::optional<StageDef> get_stage(std::string_view key);

// The row's label, or `key` itself for a key outside the table.
std::string get_stage_label(std::string_view key);

// The rows of `domain` in table order; empty for a domain without rows.
std::vector<StageDef> list_stages_by_domain(std::string_view domain);

// {"stages": [{"key", "label", "domain", "semantic"}, ...]} in table order: the
// taxonomy the trace routes serve and the form the UI's copy is checked
// against.
nlohmann::ordered_json stage_taxonomy_json();

}  // namespace vellumor::ai
