#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumor::engine::pipelines {

// A finding a genre pipeline adds to the chapter's validation violations,
// keys in the order the snapshot shows them: "dimension", "type", "severity",
// "description", "suggestion".
nlohmann::ordered_json genre_violation(std::string_view dimension, std::string_view type,
                                       double severity, std::string_view description,
                                       std::string_view suggestion);

}  // namespace vellumor::engine::pipelines
