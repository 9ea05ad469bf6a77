/*
 * Rebuilds a stored guardrail report as the JSON object the API answers with, checking it on the
 * way. Small readers fetch each list, number or text, and a value of the wrong kind ends in
 * refuse, which throws std::invalid_argument naming the place. Missing and null count as the same:
 * a default where the field may be absent, a refusal where it is required. Keys not read here do
 * not reach the answer.
 */
#include "interfaces/api/chapters/guardrail_check_response.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "application/analysis/violation_severity.h"

namespace vellumor::interfaces {

namespace {

// Marked noreturn because callers go on to use the value they have just tested, with no return of
// their own after the call.
[[noreturn]] void refuse(const std::string& where) {
  throw std::invalid_argument("Stored guardrail report does not fit: " + where);
}

// A fallback of nullopt makes the field required. Whole numbers pass, so 1 becomes 1.0, but the
// string "0.8" is refused.
double real_field(const nlohmann::json& map, const char* key, std::optional<double> fallback,
                  const std::string& where) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) {
    if (!fallback) refuse(where + "." + key + " missing");
    return *fallback;
  }
  if (!it->is_number()) refuse(where + "." + key);
  return it->get<double>();
}

// Required means present and not null; an empty string still passes.
std::string text_field(const nlohmann::json& map, const char* key, bool required,
                       const std::string& where) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) {
    if (required) refuse(where + "." + key + " missing");
    return "";
  }
  if (!it->is_string()) refuse(where + "." + key);
  return it->get<std::string>();
}

const nlohmann::json& list_field(const nlohmann::json& map, const char* key) {
  // Static because the function returns a reference, which a local array would leave dangling.
  static const nlohmann::json kEmpty = nlohmann::json::array();
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) refuse(key);
  return *it;
}

}  // namespace

nlohmann::ordered_json guardrail_check_response(const nlohmann::json& stored) {
  if (!stored.is_object()) refuse("report is not an object");
  // A report without a verdict counts as not passed.
  bool passed = false;
  if (auto it = stored.find("passed"); it != stored.end() && !it->is_null()) {
    if (!it->is_boolean()) refuse("passed");
    passed = it->get<bool>();
  }
  nlohmann::ordered_json dimensions = nlohmann::ordered_json::array();
  for (const nlohmann::json& item : list_field(stored, "dimensions")) {
    if (!item.is_object()) refuse("dimensions item");
    dimensions.push_back({{"name", text_field(item, "name", true, "dimensions")},
                          {"key", text_field(item, "key", true, "dimensions")},
                          {"score", real_field(item, "score", std::nullopt, "dimensions")},
                          {"weight", real_field(item, "weight", std::nullopt, "dimensions")}});
  }
  nlohmann::ordered_json violations = nlohmann::ordered_json::array();
  for (const nlohmann::json& item : list_field(stored, "violations")) {
    if (!item.is_object()) refuse("violations item");
    // An absent severity is handed to the normaliser as null, so that function alone decides what
    // to make of it.
    auto severity = item.find("severity");
    violations.push_back({{"dimension", text_field(item, "dimension", true, "violations")},
                          {"type", text_field(item, "type", false, "violations")},
                          {"severity", application::normalize_violation_severity_for_api(
                                           severity == item.end() ? nlohmann::json() : *severity)},
                          {"description", text_field(item, "description", false, "violations")},
                          {"original", text_field(item, "original", false, "violations")},
                          {"suggestion", text_field(item, "suggestion", false, "violations")},
                          {"character", text_field(item, "character", false, "violations")}});
  }
  return {{"overall_score", real_field(stored, "overall_score", 0.0, "report")},
          {"passed", passed},
          {"dimensions", std::move(dimensions)},
          {"violations", std::move(violations)}};
}

}  // namespace vellumor::interfaces
