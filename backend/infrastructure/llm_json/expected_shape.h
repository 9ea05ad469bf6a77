#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// Where the asked-for object stands in a structured answer. A model may wrap
// it in one extra object ({"result": {...}}); an answer without any of the
// asked-for fields is no answer, however well it parses.
namespace vellumor::llm_json {

// `value` when it is an object holding at least one of `expected`; else the
// value of its single member when that member's value is such an object (a
// wrapper key); else nothing.
std::optional<nlohmann::ordered_json> expected_object(
    const nlohmann::ordered_json& value, std::initializer_list<std::string_view> expected);

// expected_object, also through a list whose one and only item is such an
// object (or its wrapper): nothing is lost by reading it. A longer list, or a
// list of anything else, gives nothing.
std::optional<nlohmann::ordered_json> expected_object_or_sole_item(
    const nlohmann::ordered_json& value, std::initializer_list<std::string_view> expected);

}  // namespace vellumor::llm_json
