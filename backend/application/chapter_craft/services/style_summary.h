#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Two small rule tables: the style summary of a voice fingerprint, and the
// scene trigger words expanded into retrieval words. Pure; any thread.
namespace vellumor::application::chapter_craft {

// At most two bullet lines of style guidance from the fingerprint's
// adjective_density (a fraction) and avg_sentence_length (characters), read
// from its non-empty "metrics" map or else from its top level; empty for no
// fingerprint, an empty one, or metrics that are both 0 or missing.
std::string build_style_summary(const nlohmann::ordered_json* fingerprint);

// The union of the catalog entries of the words (a word without an entry
// stands for itself; one with an entry contributes only its expansion),
// without repeats, in order of first occurrence.
std::vector<std::string> expand_triggers(const std::vector<std::string>& triggers);

}  // namespace vellumor::application::chapter_craft
