#pragma once

#include <string>
#include <string_view>

namespace vellumor::llm_json {

// Removes the reasoning a model writes around its answer: <redacted_reasoning>,
// <think> / <think|>, <thinking>, [thinking] (any case), <!-- reason --> (any
// case) and **thinking** ... **end thinking** (any case) blocks, each from its
// opening marker to the nearest closing one, and an analysis preface ("我来分析一下",
// "分析：", "Analysis:") at the very start up to the first line feed followed
// by something other than a line feed. An opening marker without a closing one
// stays; blanks around a removed block stay. Linear in the text.
std::string strip_reasoning_artifacts(std::string_view raw);

}  // namespace vellumor::llm_json
