#pragma once

#include <string_view>

// A refusal written as an ordinary answer with a normal stop ("抱歉，我无法协助
// 完成这个请求。", "I'm sorry, but I can't help with that request."): the one
// reader of it, used by the gate every model answer passes, so that no path
// stores such a sentence as a chapter, a style note or a bridge. Only a short
// answer can read as a refusal: a long one that opens with an apology is a
// text that happens to begin with one. Stateless; the cost on a long answer
// is one look at its length.
namespace vellumor::llm {

// Answers longer than this many code points are never read as refusals.
inline constexpr std::size_t kLongestRefusalChars = 300;

// True when the whole answer (once trimmed) is short and its first sentence
// refuses the request, in Chinese or English.
bool reads_as_refusal(std::string_view answer);

}  // namespace vellumor::llm
