#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text lengths and slices counted in Unicode code points, the unit every stored
// length and every message of this system uses. Input is UTF-8; invalid bytes
// count as one code point each (U+FFFD when decoded), so no call throws.
namespace vellumor::text {

// True for a byte that continues a UTF-8 sequence (10xxxxxx).
inline bool is_continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Number of code points in `utf8`.
std::size_t code_point_length(std::string_view utf8);

// Decodes / encodes UTF-8. Invalid input bytes become U+FFFD.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t code_point);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The byte offset of the first `word` at or after byte `from`, or npos: the
// answer of std::string_view::find, without its scan for the first byte,
// which stalls on Chinese text (nearly every character starts with one of a
// handful of lead bytes).
std::size_t find_text(std::string_view text, std::string_view word, std::size_t from = 0);

// Decodes the code point that starts at byte `offset` and moves `offset` past
// it. An invalid byte decodes as U+FFFD and moves `offset` by one.
// REQUIRES: offset < utf8.size().
char32_t decode_next(std::string_view utf8, std::size_t& offset);

// The byte length of the well-formed sequence that starts at byte `offset`,
// with its code point in `code_point`; 0 (and `code_point` untouched) when
// the bytes there are not one. For scanners that treat a stray byte in their
// own way. REQUIRES: offset < utf8.size().
std::size_t decode_at(std::string_view utf8, std::size_t offset, char32_t& code_point);

// Appends the UTF-8 bytes of `code_point`; surrogates and values past
// U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Slice by code points with the index rules of a Python slice `s[start:end]`:
// negative indices count from the end, out-of-range indices are clamped,
// nullopt `end` means "to the end".
std::string slice(std::string_view utf8, std::ptrdiff_t start,
                  std::optional<std::ptrdiff_t> end = std::nullopt);

// The first `count` code points (all of them when shorter).
std::string head(std::string_view utf8, std::size_t count);

// The last `count` code points (all of them when shorter).
std::string tail(std::string_view utf8, std::size_t count);

}  // namespace vellumor::text
