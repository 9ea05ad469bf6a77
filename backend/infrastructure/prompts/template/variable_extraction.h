#pragma once

#include <set>
#include <string>
#include <string_view>

namespace vellumor::infrastructure::prompts {

// Every name a template text refers to, as written: the path of each
// `{{ path }}` (filters after a `|` allowed) and the identifier of each
// single-brace `{name}`. Names used only in statement tags and expressions
// with operators are not found.
std::set<std::string> extract_variables(std::string_view text);

}  // namespace vellumor::infrastructure::prompts
