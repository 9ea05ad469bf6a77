#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Reading the JSON answers of model endpoints, shared by every provider.
namespace vellumor::llm {

// A token count from a usage object: the named field when it is a positive
// number, else 0 (providers omit, null or zero fields freely).
std::int64_t usage_count(const nlohmann::json& usage, const char* name);

// The body as JSON. Throws EndpointError naming the start of the body when it
// is not JSON (a proxy's error page, a cut connection).
nlohmann::json parse_json_body(const std::string& body);

// The upstream's own words in an error event or body: "error.message" when it
// is text, else the error (or the whole object) as compact JSON.
std::string upstream_error_text(const nlohmann::json& data);

}  // namespace vellumor::llm
