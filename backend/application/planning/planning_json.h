#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The one tolerant parse chain of every planning answer, and the checks that
// decide whether a half-streamed macro plan may be shown as a preview. Pure
// functions; any thread.
namespace vellumor::application {

inline constexpr char kPlanningEmptyResponse[] =
    "LLM returned empty response during planning. This may indicate a streaming failure or "
    "model-side issue. "
    "Check upstream provider logs for SSE/SDK stream errors.";

// Trims, removes colour escapes and reasoning blocks, and keeps the inside of
// the first ```json fence (else of the first fence); trims again.
std::string sanitize_llm_json_output(std::string_view raw);

// The outermost JSON value: from the first "{" (even when a "[" comes
// earlier; from the first "[" only when there is no "{"), to where the
// root's own brackets balance outside strings, or to the end when they never
// do. Text without either bracket comes back unchanged.
std::string extract_planning_json_value(std::string_view text);

// Closes truncated JSON: an open string gets its quote, trailing commas go,
// open containers get their closers. When that does not parse, cuts back to
// the last comma and tries again, at most 15 times; gives the closed form of
// the whole text when nothing parses. Strict JSON comes back unchanged.
std::string repair_json_string(std::string_view text);

// Sanitise, cut out, then strict parse → tolerant repairer → closing repair.
// The value may be of any kind; callers check it. Throws std::runtime_error:
// kPlanningEmptyResponse for a blank answer, "LLM response was stripped to
// empty after sanitization. ..." when nothing is left, or the parse error.
nlohmann::ordered_json parse_planning_reply(std::string_view raw);

// The parts list of a half-streamed macro plan when it is trustworthy, else
// nullopt. The repairer is tried only on a buffer that ends with "}" or "]".
std::optional<nlohmann::ordered_json> try_parse_parts_from_llm_buffer(std::string_view buffer);

// A non-empty list whose parts, volumes and acts are all maps and none of
// whose titles is a single character (the repairer's half-written titles).
bool incremental_macro_parts_trustworthy(const nlohmann::ordered_json& parts);

// 2 per part, 3 per volume, 5 per act whose trimmed title is longer than one
// character; anything else counts nothing.
int macro_incremental_tree_score(const nlohmann::ordered_json& parts);

}  // namespace vellumor::application
