#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "engine/pipeline/base_story_pipeline.h"

namespace vellumor::engine::pipelines {

// A pipeline class as the registry knows it: the name it lists and the
// factory that makes an instance. The factory receives the trimmed,
// lower-cased genre key of the lookup and the registry's theme agents; a
// class made "without arguments" ignores the key.
struct PipelineClass {
  std::string name;
  std::function<std::unique_ptr<pipeline::BaseStoryPipeline>(
      const std::string& genre_key,
      std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> themes)>
      make;
};

// The class of every genre without an entry: a themed pipeline for the key.
PipelineClass themed_pipeline_class();
// The built-in entry for "wuxia".
PipelineClass wuxia_pipeline_class();

// Maps a novel's genre to the pipeline that writes its chapters: registered
// genres get their class, every other genre a themed pipeline. Starts with the
// built-in entries ("wuxia" → WuxiaPipeline).
//
// Thread safety: every operation may be called from any thread; registration
// and lookups share one mutex, and pipelines are made outside it.
class PipelineRegistry {
 public:
  // `themes`: handed to every pipeline made here; null means the process's
  // discovered registry.
  explicit PipelineRegistry(
      std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> themes = nullptr);
  PipelineRegistry(const PipelineRegistry&) = delete;
  PipelineRegistry& operator=(const PipelineRegistry&) = delete;

  // Stores `pipeline_class` under `genre_key` exactly as given (lookups trim
  // and lower-case theirs, so a key such as "Wuxia" is never found: it is
  // stored all the same, with a warning). A key already present is replaced
  // after a warning and keeps its place.
  void register_(const std::string& genre_key, PipelineClass pipeline_class);

  // The class stored under the trimmed, lower-cased key; the themed class for
  // any other key (an empty one included).
  PipelineClass get_pipeline_class(std::string_view genre_key) const;

  // A new pipeline of that class, made with the trimmed, lower-cased key.
  std::unique_ptr<pipeline::BaseStoryPipeline> create_pipeline(std::string_view genre_key) const;

  // [{"genre_key", "pipeline_class"}] ordered by key.
  nlohmann::ordered_json list_pipelines() const;

  // Keys in the order first added, built-ins first.
  std::vector<std::string> registered_keys() const;

 private:
  // Immutable after construction.
  std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> themes_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, PipelineClass> classes_;
  std::vector<std::string> order_;
};

// The process-wide registry, made on first use.
PipelineRegistry& get_pipeline_registry();

}  // namespace vellumor::engine::pipelines
