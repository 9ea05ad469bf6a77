// Rendering a typical prompt: about 4 KB of Chinese instructions with 20
// variables, a loop, conditions and filters. The figure that matters is the
// steady state, once the text has been parsed and cached; the first-parse
// figure shows what a cache miss costs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "infrastructure/prompts/template/prompt_template_engine.h"

namespace {

using vellumor::infrastructure::prompts::PromptTemplateEngine;

// Built once and returned by reference, so every render gets the same text without a copy in the
// timed loop.
const std::string& system_template() {
  static const std::string kText =
      "你是一位擅长{{ genre }}题材的长篇小说作者，文风{{ style }}，叙事视角为{{ pov }}。\n"
      "请严格遵守以下写作约束：保持人物性格一致，避免重复描写，段落之间衔接自然。\n"
      "输出只包含正文，不要包含任何解释、标题或额外说明。\n";
  return kText;
}

// Builds a prompt that uses loops, a condition, filters and a template comment. Its output sample
// puts JSON with doubled braces around a real variable, so literal braces and placeholders occur
// side by side. The padding limit of 4096 is in bytes, so the text has far fewer Chinese
// characters than that.
std::string user_template() {
  std::string text =
      "# 写作任务\n"
      "小说标题：《{{ novel_title }}》\n"
      "当前章节：第{{ chapter_number }}章「{{ chapter_title }}」，目标字数约{{ target_words "
      "}}字。\n\n"
      "## 故事梗概\n{{ synopsis }}\n\n"
      "## 本章大纲\n{{ outline }}\n\n"
      "## 出场人物\n"
      "{% for c in characters %}- {{ c.name }}（{{ c.role }}）：{{ c.traits | join('、') }}\n{% "
      "endfor %}\n"
      "## 世界设定\n{{ world_rules | default('无特别设定') }}\n\n"
      "## 前文摘要\n{{ previous_summary }}\n\n"
      "{% if foreshadowing %}## 需要回收的伏笔\n{% for f in foreshadowing %}{{ loop.index }}. {{ f "
      "}}\n{% endfor %}{% endif %}\n"
      "## 情绪与节奏\n本章情绪基调为{{ mood }}，张力等级{{ tension }}，节奏{{ pace | "
      "default_if_empty('适中') }}。\n"
      "{# 作者备注不进入提示词 #}"
      "## 场景\n地点：{{ location }}；时间：{{ time_of_day }}；天气：{{ weather }}。\n\n"
      "## 输出格式示例\n{{\"chapter\": {{ chapter_number }}, \"summary\": \"...\"}}\n\n";
  // Padding of plain instructions brings the text to a typical prompt size.
  const std::string paragraph =
      "请注意：描写要具体而克制，对话要符合人物身份，动作与心理描写交替推进情节；"
      "避免使用陈词滥调，避免突兀的视角切换，章节结尾留下自然的悬念。\n";
  while (text.size() < 4096) text += paragraph;
  // Added after the padding, so a variable stands at the very end and the plain paragraphs cannot
  // be treated as a constant tail.
  text += "最后，请以{{ pov }}视角完成本章。\n";
  return text;
}

// The values reach different branches of the template. "pace" is empty, so default_if_empty
// supplies 适中, while "world_rules" is set and its default goes unused. The three characters have
// trait lists of different lengths; the first joins to 冷静、谨慎、多疑.
nlohmann::ordered_json variables() {
  return nlohmann::ordered_json::parse(R"({
    "genre": "悬疑", "style": "冷峻克制", "pov": "第三人称有限视角",
    "novel_title": "夜航船", "chapter_number": 12, "chapter_title": "雾中灯",
    "target_words": 3000,
    "synopsis": "一艘夜航船上接连发生离奇失踪，船医林舟在追查中发现自己的过去与案件纠缠不清。",
    "outline": "林舟在甲板上发现第二个失踪者的遗物，与船长发生冲突，夜里听见底舱传来敲击声。",
    "characters": [
      {"name": "林舟", "role": "主角", "traits": ["冷静", "谨慎", "多疑"]},
      {"name": "周岚", "role": "船长", "traits": ["强硬", "隐忍"]},
      {"name": "阿九", "role": "水手", "traits": ["机灵", "话多"]}
    ],
    "world_rules": "船上没有电报，与外界完全隔绝。",
    "previous_summary": "上一章中，乘客名单被人篡改，林舟开始怀疑船员。",
    "foreshadowing": ["怀表上的刻痕", "底舱的锁"],
    "mood": "压抑", "tension": 7, "pace": "",
    "location": "前甲板", "time_of_day": "深夜", "weather": "浓雾"
  })");
}

void BM_RenderCachedPrompt(benchmark::State& state) {
  PromptTemplateEngine engine;
  const std::string user = user_template();
  const auto values = variables();
  // Without this render the first timed pass would include parsing, which is what
  // BM_RenderFirstParse measures.
  engine.render(system_template(), user, values);  // first parse
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = engine.render(system_template(), user, values);
    // Reading both sizes uses the result; as the inputs never change, the last pass stands for all
    // of them.
    bytes = result.system.size() + result.user.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["template_bytes"] = static_cast<double>(system_template().size() + user.size());
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderCachedPrompt)->Unit(benchmark::kMicrosecond);

// Uses the same texts and values as the cached benchmark, so the difference between the two times
// is the price of an engine with nothing cached.
void BM_RenderFirstParse(benchmark::State& state) {
  const std::string user = user_template();
  const auto values = variables();
  for (auto _ : state) {
    // A fresh engine has an empty cache: this is the parse-and-render cost.
    PromptTemplateEngine engine;
    // The engine is built and destroyed within each pass, so that cost is part of the figure as
    // well.
    auto result = engine.render(system_template(), user, values);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RenderFirstParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
