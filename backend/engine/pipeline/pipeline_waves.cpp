/*
 * Keeps the ordered table of a chapter run's progress stages and turns it into JSON, either one
 * stage by number or the whole list. Callers count stages from 1, the array from 0, so moving a
 * row renumbers the stages.
 */
#include "engine/pipeline/pipeline_waves.h"

#include <array>

namespace vellumor::engine::pipeline {
namespace {

struct Wave {
  const char* id;
  const char* label;
};

// A row beyond the total does not compile, but a missing one does and leaves a null id and label
// at the end.
constexpr std::array<Wave, STORY_PIPELINE_WAVE_TOTAL> kWaves = {{
    {"find_chapter", "章节定位"},
    {"prepare_chapter_plan", "执行剧本"},
    {"build_context", "组装上下文"},
    {"generate", "正文生成"},
    {"validate_policy", "策略校验"},
    {"persist_chapter", "章节落盘"},
    {"voice_audit", "文风审计"},
    {"aftermath", "章后管线"},
    {"score_tension", "张力打分"},
    {"finalize", "收尾"},
}};

}  // namespace

std::optional<nlohmann::ordered_json> story_pipeline_wave_meta(int wave_index) {
  // Checked before the lookup, which subtracts one: wave 4 reads kWaves[3], "generate".
  if (wave_index < 1 || wave_index > STORY_PIPELINE_WAVE_TOTAL) return std::nullopt;
  const Wave& wave = kWaves[wave_index - 1];
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["story_pipeline_wave_index"] = wave_index;
  meta["story_pipeline_wave_total"] = STORY_PIPELINE_WAVE_TOTAL;
  meta["story_pipeline_wave_id"] = wave.id;
  meta["story_pipeline_wave_label"] = wave.label;
  return meta;
}

nlohmann::ordered_json story_pipeline_waves_manifest() {
  nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
  for (int index = 1; index <= STORY_PIPELINE_WAVE_TOTAL; ++index) {
    manifest.push_back(
        {{"index", index}, {"id", kWaves[index - 1].id}, {"label", kWaves[index - 1].label}});
  }
  return manifest;
}

}  // namespace vellumor::engine::pipeline
