#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

// The steps that cut one JSON value out of a model answer. Each is a pure
// function, linear in its input, safe on any thread, and never throws on bad
// model output.
namespace vellumor::llm_json {

// Cleans an answer for JSON reading: strips blanks (Unicode), one leading
// byte-order mark and ANSI colour codes, removes reasoning
// (strip_reasoning_artifacts), keeps only the content of the first closed
// ``` fence (optionally tagged json / JSON), drops zero-width characters
// (U+200B..U+200D, U+FEFF) and strips blanks again.
std::string strip_json_fences(std::string_view raw);

// `text` as JSON exactly as written, or nothing when it is not.
std::optional<nlohmann::ordered_json> parse_strict(std::string_view text);

// The slice from the first "{" to the last "}", or `text` unchanged when there
// is no such pair in that order.
std::string extract_outer_json_object(std::string_view text);

// The slice from the first "{" or "[" (whichever comes first) to the last
// matching closer in the text, or `text` unchanged when there is none.
std::string extract_outer_json_value(std::string_view text);

// JSON text that parses strictly, or the stripped input unchanged when no
// repair works. Strict JSON is returned as given; otherwise the tolerant
// repairer runs on the text and then on its outer-object slice, and its
// output is only returned when it parses.
std::string repair_json(std::string_view text);

// The value that the text of repair_json(text) parses to, or nullopt when it
// does not parse. Reads each candidate text once, for callers that would
// parse the repaired text anyway.
std::optional<nlohmann::ordered_json> parse_repaired_json(std::string_view text);

// For answers cut off inside a long array under `array_key`: the object
// {array_key: [complete items]} built from the items before the cut, or
// nullopt when no complete item precedes it. Items are objects or arrays;
// an unfinished item is dropped, never repaired.
std::optional<nlohmann::ordered_json> recover_truncated_array_object(std::string_view raw,
                                                                     std::string_view array_key);

}  // namespace vellumor::llm_json
