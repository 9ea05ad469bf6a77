#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Whole-text scans over UTF-8 that run over every chapter of a book on each
// answer (word counts, JSON strings): 32 bytes a step where the processor
// has the vector instructions, byte by byte elsewhere, same answers either way.
namespace vellumor::text::scan {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The number of code points of `bytes` when it is well-formed UTF-8, in one
// pass; nullopt otherwise.
std::optional<std::size_t> valid_code_points(std::string_view bytes);

// The number of code points of `bytes`. REQUIRES: valid_utf8(bytes).
std::size_t count_code_points(std::string_view bytes);

// The offset of the first byte at or after `from` that a JSON string must
// escape (quote, backslash, a control character below 0x20), or npos.
std::size_t find_json_escape(std::string_view bytes, std::size_t from = 0);

// Forces the byte-by-byte forms (tests compare the two).
void use_vector_instructions(bool use);

}  // namespace vellumor::text::scan
