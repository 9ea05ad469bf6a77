#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

// The one text form of a value that the invocation layer and the Variable Hub
// hash and store: keys sorted at every level, ", " and ": " between items,
// raw UTF-8, floats always with a fraction or exponent (1.0 stays 1.0). Unlike
// dump_canonical (compact separators) this form keeps the blanks, so stored
// columns and digests stay readable and comparable across processes.
namespace vellumor::json_text {

// {"a": true, "b": [1, 2.5, "中"]}
std::string canonical_text(const nlohmann::json& value);

// 64 lower-case hex digits: SHA-256 of canonical_text(value) as UTF-8 bytes.
std::string stable_hash(const nlohmann::json& value);

}  // namespace vellumor::json_text
