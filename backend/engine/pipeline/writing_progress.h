#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::engine::pipeline {

struct PipelineContext;

// One progress push into the context's sink (nothing without one). Null
// extras are left out; a wave index within 1..10 adds the four wave fields.
// An error of the sink is logged at debug level and ignored.
void writing_progress(const PipelineContext& context, const std::string& substep,
                      const std::string& label,
                      std::optional<int> pipeline_wave_index = std::nullopt,
                      nlohmann::ordered_json extras = nlohmann::ordered_json::object());

}  // namespace vellumor::engine::pipeline
