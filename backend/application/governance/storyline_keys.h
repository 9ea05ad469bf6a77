#pragma once

#include <string>
#include <vector>

// How canonical storylines are named: a key that ignores the words "主线",
// "支线" … and punctuation, an id derived from the novel and the keys, and
// alias lists without two entries of one key.
namespace vellumor::application::governance {

// Trimmed, lower-cased, without the storyline words and separators, at most
// 80 characters; "untitled" when nothing is left.
std::string normalize_storyline_key(const std::string& text);

// "csl_" and 16 hex digits of the SHA-1 of the novel id, the title's key and
// each alias's key joined with "|".
std::string canonical_id_for(const std::string& novel_id, const std::string& title,
                             const std::vector<std::string>& aliases = {});

// The lists in order, items trimmed, empty ones and repeated keys dropped,
// each cut to 120 characters.
std::vector<std::string> merge_aliases(const std::vector<std::vector<std::string>>& lists);

}  // namespace vellumor::application::governance
