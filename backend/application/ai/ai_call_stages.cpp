/*
 * Looks up rows of the constant stage table by key or by domain and renders the table as JSON. The
 * key lookups share one hash index, filled from the table on first use, while the domain filter
 * and the JSON output walk the table itself and so keep its order.
 */
#include "application/ai/ai_call_stages.h"

#include <nlohmann/json.hpp>

namespace vellumor::ai {

const std::unordered_map<std::string_view, StageDef>& STAGE_BY_KEY() {
  static const std::unordered_map<std::string_view, StageDef> by_key = [] {
    std::unordered_map<std::string_view, StageDef> map;
    // emplace keeps the first row if a key is repeated. The index holds views, which stay valid
    // because the table's rows point at string literals.
    for (const StageDef& stage : AI_CALL_STAGES) map.emplace(stage.key, stage);
    return map;
  }();
  return by_key;
}

std::optional<StageDef> get_stage(std::string_view key) {
  const auto& by_key = STAGE_BY_KEY();
  const auto found = by_key.find(key);
  if (found == by_key.end()) return std::nullopt;
  return found->second;
}

std::string get_stage_label(std::string_view key) {
  const std::optional<StageDef> stage = get_stage(key);
  return std::string(stage ? stage->label : key);
}

std::vector<StageDef> list_stages_by_domain(std::string_view domain) {
  std::vector<StageDef> rows;
  for (const StageDef& stage : AI_CALL_STAGES) {
    if (stage.domain == domain) rows.push_back(stage);
  }
  return rows;
}

nlohmann::ordered_json stage_taxonomy_json() {
  nlohmann::ordered_json stages = nlohmann::ordered_json::array();
  for (const StageDef& stage : AI_CALL_STAGES) {
    stages.push_back({{"key", stage.key},
                      {"label", stage.label},
                      {"domain", stage.domain},
                      {"semantic", stage.semantic}});
  }
  return {{"stages", std::move(stages)}};
}

}  // namespace vellumor::ai
