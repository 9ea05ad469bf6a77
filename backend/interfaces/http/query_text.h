#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumor::http {

// Percent-decodes `text`; with `plus_as_space` a "+" becomes a blank (the
// form encoding of query strings). A "%" not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view text, bool plus_as_space);

// The pairs of a query string in order: "a=1&b=&c" gives ("a","1"),
// ("b",""), ("c",""); empty items are skipped.
std::vector<std::pair<std::string, std::string>> parse_query_text(std::string_view query);

}  // namespace vellumor::http
