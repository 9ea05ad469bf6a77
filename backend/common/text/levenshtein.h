#pragma once

#include <cstddef>
#include <string_view>

namespace vellumor::text {

// The Levenshtein distance of two texts counted in code points: insertion,
// deletion and substitution each cost 1. Bit-parallel over the shorter text
// (64 code points per machine word), so two 5000-character chapters take
// about 80 word steps per character of the longer one; memory grows with the
// shorter text's length and its distinct characters. Input is UTF-8; an
// invalid byte counts as one code point (U+FFFD).
std::size_t levenshtein_distance(std::string_view first, std::string_view second);
std::size_t levenshtein_distance(std::u32string_view first, std::u32string_view second);

}  // namespace vellumor::text
