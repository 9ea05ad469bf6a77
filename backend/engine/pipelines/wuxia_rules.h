#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

// The wuxia genre's fixed writing rules and its two text checks. Pure
// functions over the chapter text; patterns are compiled once and shared, so
// any thread may call them.
namespace vellumor::engine::pipelines {

// Appended to a wuxia chapter's context: two line feeds, the heading, the three
// rules and a final line feed.
extern const std::string_view kWuxiaRulesBlock;

// The wuxia findings of a chapter, in this order: at most one "combat_logic"
// (a kill in one move without build-up, within one line), then one
// "modern_slang" per slang word present (each word once, in list order).
nlohmann::ordered_json wuxia_violations(std::string_view chapter_text);

}  // namespace vellumor::engine::pipelines
