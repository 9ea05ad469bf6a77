#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The tolerant reader of almost-JSON text that models produce. It mends:
// typographic, full-width and single quotation marks used as string quotes,
// unclosed strings, objects and arrays (a truncated answer), trailing and
// missing commas, missing colons, "//" and "/* */" comments, missing values
// (null), the words undefined / None / NaN / Infinity (null) and True / False,
// unquoted keys and words, and prose before the first "{" or "[".
//
// One forward pass with an explicit container stack: the work is linear in the
// input, whatever the input holds, and deep nesting cannot overflow the call
// stack. Thread-safe: no state outside the call.
namespace vellumor::llm_json {

// Containers nested deeper than this make the repair fail rather than produce
// values that recursive consumers (writers, destructors) cannot handle.
inline constexpr std::size_t kMaxRepairDepth = 512;

struct JsonRepairResult {
  std::optional<std::string> json;  // compact JSON text, valid UTF-8, one value
  std::string error;                // why nothing came out; empty when `json` is set
};

// Repairs `text` into one JSON value. Text after the first complete value is
// ignored. Fails (no `json`, an `error` text) when the text holds nothing that
// reads as a value, or nests deeper than kMaxRepairDepth.
JsonRepairResult repair_almost_json(std::string_view text);

}  // namespace vellumor::llm_json
