/*
 * Maps a severity of any JSON type to a text label, testing for a number first, then null, then
 * text.
 */
#include "application/analysis/violation_severity.h"

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"

namespace vellumor::application {

std::string normalize_violation_severity_for_api(const nlohmann::json& severity) {
  if (severity.is_number()) {
    const double value = severity.get<double>();
    if (value >= 0.75) return "error";
    if (value >= 0.45) return "warning";
    return "info";
  }
  if (severity.is_null()) return "info";
  // Booleans, arrays and objects use their JSON text, so true comes out as "true".
  const std::string text_value =
      severity.is_string() ? severity.get<std::string>() : severity.dump();
  const std::string trimmed = text::strip(text_value);
  return trimmed.empty() ? "info" : trimmed;
}

}  // namespace vellumor::application
