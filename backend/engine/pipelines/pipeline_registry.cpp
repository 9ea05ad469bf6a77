/*
 * Resolves a genre key to a named factory and has that factory build the pipeline. Registration
 * updates a map and an order list together under one mutex. A lookup normalises its key, copies
 * the entry out under the lock and falls back to the themed class. Creation runs the factory on
 * that copy, so slow construction does not block other callers.
 */
#include "engine/pipelines/pipeline_registry.h"

#include <utility>

#include "common/text/unicode.h"
#include "engine/pipelines/themed_story_pipeline.h"
#include "engine/pipelines/wuxia_pipeline.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::pipelines {
namespace {

auto pipeline_registry_log() {
  static auto instance = logging::get_logger("engine.pipelines.registry");
  return instance;
}

std::string lookup_key(std::string_view genre_key) {
  return text::to_lower(text::strip(genre_key));
}

}  // namespace

PipelineClass themed_pipeline_class() {
  return {"ThemedStoryPipeline", [](const std::string& genre_key, auto themes) {
            return std::make_unique<ThemedStoryPipeline>(genre_key, std::move(themes));
          }};
}

// The key argument is dropped and an empty one passed on, which makes the WuxiaPipeline
// constructor choose its own default genre key.
PipelineClass wuxia_pipeline_class() {
  return {"WuxiaPipeline", [](const std::string&, auto themes) {
            return std::make_unique<WuxiaPipeline>(std::string(), std::move(themes));
          }};
}

PipelineRegistry::PipelineRegistry(
    std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> themes)
    : themes_(std::move(themes)) {
  classes_.emplace("wuxia", wuxia_pipeline_class());
  order_.emplace_back("wuxia");
}

void PipelineRegistry::register_(const std::string& genre_key, PipelineClass pipeline_class) {
  // Copied before `pipeline_class` is moved into the map, because the log line after the lock
  // still needs it.
  const std::string name = pipeline_class.name;
  {
    std::lock_guard lock(mu_);
    auto found = classes_.find(genre_key);
    if (found != classes_.end()) {
      VLOG_WARN(pipeline_registry_log(), "Pipeline 重复注册：{} ({} → {})", genre_key,
                found->second.name, name);
      found->second = std::move(pipeline_class);
    } else {
      // The order list grows only for a new key, so it and the map hold the same keys, each once.
      classes_.emplace(genre_key, std::move(pipeline_class));
      order_.push_back(genre_key);
    }
  }
  VLOG_INFO(pipeline_registry_log(), "注册 Pipeline: {} → {}", genre_key, name);
  // Kept as registered rather than renamed, so nothing changes behind the
  // caller's back; the line says why its genre will not find it.
  if (lookup_key(genre_key) != genre_key) {
    VLOG_WARN(pipeline_registry_log(),
              "Pipeline 注册键 \"{}\" 不是小写且去空白的形式，按题材查找时不会命中", genre_key);
  }
}

PipelineClass PipelineRegistry::get_pipeline_class(std::string_view genre_key) const {
  const std::string key = lookup_key(genre_key);
  std::lock_guard lock(mu_);
  auto found = classes_.find(key);
  // Returned by value while the lock is held; a later replacement of the entry cannot change what
  // the caller got.
  return found != classes_.end() ? found->second : themed_pipeline_class();
}

std::unique_ptr<pipeline::BaseStoryPipeline> PipelineRegistry::create_pipeline(
    std::string_view genre_key) const {
  const PipelineClass pipeline_class = get_pipeline_class(genre_key);
  // The key is normalised here as well, because a themed pipeline keeps it to find its agent: "
  // Xianxia " arrives as "xianxia".
  return pipeline_class.make(lookup_key(genre_key), themes_);
}

nlohmann::ordered_json PipelineRegistry::list_pipelines() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::lock_guard lock(mu_);
  for (const auto& [key, pipeline_class] : classes_) {
    list.push_back({{"genre_key", key}, {"pipeline_class", pipeline_class.name}});
  }
  return list;
}

std::vector<std::string> PipelineRegistry::registered_keys() const {
  std::lock_guard lock(mu_);
  return order_;
}

PipelineRegistry& get_pipeline_registry() {
  static PipelineRegistry registry;
  return registry;
}

}  // namespace vellumor::engine::pipelines
