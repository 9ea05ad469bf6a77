#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vellumor::interfaces {

// The guardrail report as the chapter routes answer it, built from a stored
// report: `overall_score` (real, default 0.0), `passed` (default false),
// `dimensions` (items of required `name`, `key`, `score`, `weight`) and
// `violations` (items of required `dimension` and optional `type`,
// `severity`, `description`, `original`, `suggestion`, `character`; the
// severity labelled by application::normalize_violation_severity_for_api).
// Extra keys are ignored. Throws std::invalid_argument when a required item
// field is missing or a field has the wrong type.
nlohmann::ordered_json guardrail_check_response(const nlohmann::json& stored);

}  // namespace vellumor::interfaces
