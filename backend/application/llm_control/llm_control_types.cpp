/*
 * Turns the runtime summary, the connection test result and the panel data into JSON for the
 * interface. The panel's JSON nests the summary's own. ordered_json keeps the keys in the order
 * written here, and optional fields without a value appear as null instead of being left out, so
 * the set of keys is constant.
 */
#include "application/llm_control/llm_control_types.h"

namespace vellumor::application {

namespace {

// Both branches are wrapped in ordered_json because the conditional operator needs a common type
// for a value and null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json LLMRuntimeSummary::to_json() const {
  return nlohmann::ordered_json{{"source", source},
                                {"active_profile_id", or_null(active_profile_id)},
                                {"active_profile_name", or_null(active_profile_name)},
                                {"protocol", or_null(protocol)},
                                {"model", or_null(model)},
                                {"base_url", or_null(base_url)},
                                {"using_mock", using_mock},
                                {"reason", or_null(reason)}};
}

nlohmann::ordered_json LLMTestResult::to_json() const {
  return nlohmann::ordered_json{{"ok", ok},           {"provider_label", provider_label},
                                {"model", model},     {"latency_ms", latency_ms},
                                {"preview", preview}, {"error", or_null(error)}};
}

nlohmann::ordered_json LLMControlPanelData::to_json() const {
  // Created explicitly as an array, so that no presets give [] and not null.
  nlohmann::ordered_json preset_list = nlohmann::ordered_json::array();
  for (const auto& preset : presets) preset_list.push_back(llm::to_json(preset));
  return nlohmann::ordered_json{
      {"config", llm::to_json(config)}, {"presets", preset_list}, {"runtime", runtime.to_json()}};
}

}  // namespace vellumor::application
