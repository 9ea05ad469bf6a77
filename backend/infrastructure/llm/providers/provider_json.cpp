#include "infrastructure/llm/providers/provider_json.h"

#include "common/text/code_points.h"
#include "infrastructure/llm/llm_errors.h"

namespace vellumor::llm {

std::int64_t usage_count(const nlohmann::json& usage, const char* name) {
  if (!usage.is_object()) return 0;
  auto value = usage.find(name);
  if (value == usage.end() || !value->is_number()) return 0;
  auto count = value->get<std::int64_t>();
  return count > 0 ? count : 0;
}

nlohmann::json parse_json_body(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    throw EndpointError("response is not valid JSON: " + text::head(body, 200));
  return parsed;
}

std::string upstream_error_text(const nlohmann::json& data) {
  const auto as_text = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  };
  if (!data.is_object() || !data.contains("error")) return as_text(data);
  const auto& error = data["error"];
  if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    return error["message"].get<std::string>();
  }
  return as_text(error);
}

}  // namespace vellumor::llm
