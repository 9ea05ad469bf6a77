#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Unicode-aware white space, case and digit rules, matching the semantics of
// the stored formats (white space as in Unicode's White_Space property plus the
// ASCII separators, case mapping and folding by ICU's full mappings).
namespace vellumor::text {

bool is_space(char32_t code_point);

// Strip leading / trailing white space.
std::string strip(std::string_view utf8);
std::string lstrip(std::string_view utf8);
std::string rstrip(std::string_view utf8);

// Strip leading / trailing characters contained in `chars` (code points).
std::string strip_chars(std::string_view utf8, std::string_view chars);

// True when empty or only white space.
bool is_blank(std::string_view utf8);

std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
std::string casefold(std::string_view utf8);

// ASCII-only lower/upper (for keys, headers and enum texts).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Splits at runs of white space, dropping empty pieces (Python `str.split()`).
std::vector<std::string> split_whitespace(std::string_view utf8);

// Splits at every occurrence of `separator` (Python `str.split(sep)`), keeping
// empty pieces. REQUIRES: separator is not empty.
std::vector<std::string> split(std::string_view text, std::string_view separator);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// Whether `text` holds at least one of `words` (byte for byte; an empty word
// is found everywhere).
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Decimal digit value of a code point in any script (0..9), or -1.
int digit_value(char32_t code_point);

// True for CJK unified ideographs U+4E00..U+9FFF (the range token estimates use).
bool is_cjk_ideograph(char32_t code_point);

}  // namespace vellumor::text
