/*
 * Merges the caller's extras and a pipeline wave's fields into one JSON object and hands it to the
 * context's sink, so that a standard exception thrown there does not interrupt the caller.
 */
#include "engine/pipeline/writing_progress.h"

#include <exception>

#include "engine/pipeline/pipeline_context.h"
#include "engine/pipeline/pipeline_log.h"
#include "engine/pipeline/pipeline_waves.h"

namespace vellumor::engine::pipeline {

void writing_progress(const PipelineContext& context, const std::string& substep,
                      const std::string& label, std::optional<int> pipeline_wave_index,
                      nlohmann::ordered_json extras) {
  if (!context.writing_progress_sink) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  if (extras.is_object()) {
    for (auto& [key, value] : extras.items()) {
      // `extras` is the function's own copy, so values can be moved out of it.
      if (!value.is_null()) payload[key] = std::move(value);
    }
  }
  // Written after the extras: on a shared key the wave's value wins.
  if (pipeline_wave_index) {
    if (const auto meta = story_pipeline_wave_meta(*pipeline_wave_index)) {
      for (const auto& [key, value] : meta->items()) payload[key] = value;
    }
  }
  try {
    context.writing_progress_sink(substep, label, payload);
  } catch (const std::exception& error) {
    VLOG_DEBUG(pipeline_logger(), "[{}] writing_progress_sink 失败: {}", context.novel_id,
               error.what());
  }
}

}  // namespace vellumor::engine::pipeline
