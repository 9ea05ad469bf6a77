#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::application {

// A violation's severity as the API shows it: a number of 0.75 or more
// "error", of 0.45 or more "warning", any other number "info"; null or blank
// text "info"; other text trimmed.
std::string normalize_violation_severity_for_api(const nlohmann::json& severity);

}  // namespace vellumor::application
