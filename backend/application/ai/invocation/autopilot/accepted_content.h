#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Reading what the author or the system accepted for an autopilot call: a
// JSON value the model may have wrapped in fences, reasoning or junk, and the
// Markdown form of the after-chapter extraction.
namespace vellumor::application::invocation {

// Empty or blank text: an empty object. Otherwise the strict parse, else the
// tolerant one (fences, reasoning tags, control and zero-width characters
// stripped, the outer value cut and repaired); nullopt when neither works.
std::optional<nlohmann::json> load_accepted_json(std::string_view text);

// The after-chapter payload read from Markdown sections ("摘要"/"章节摘要",
// "事件"/"关键事件", "实体关系三元组"/"三元组", "因果边"): {"summary",
// "events", "state_delta": {"relation_triples", "causal_edges"},
// "foreshadow_updates": []}. The summary is "" when no section holds one.
nlohmann::json parse_aftermath_markdown(std::string_view text);

}  // namespace vellumor::application::invocation
