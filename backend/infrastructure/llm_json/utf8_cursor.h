#pragma once

#include <cstddef>
#include <string_view>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

// White-space scans for the scanners of this folder, with the blank rule of
// text::strip. They look only at the blanks they skip, so stripping a long
// answer costs no more than its leading and trailing blanks.
namespace vellumor::llm_json::utf8 {

// Position of the first non-blank code point at or after `pos`.
inline std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!text::is_space(text::decode_next(text, next))) break;
    pos = next;
  }
  return pos;
}

// Length of `text` without its trailing blanks.
inline std::size_t trimmed_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           text::is_continuation_byte(static_cast<unsigned char>(text[start])))
      --start;
    std::size_t next = start;
    const char32_t code_point = text::decode_next(text, next);
    // A sequence that does not end exactly here is an invalid byte: kept.
    if (next != end || !text::is_space(code_point)) break;
    end = start;
  }
  return end;
}

inline std::string_view strip_view(std::string_view text) {
  const std::size_t begin = skip_spaces(text, 0);
  if (begin == text.size()) return {};
  return text.substr(begin, trimmed_end(text) - begin);
}

inline std::string_view rstrip_view(std::string_view text) {
  return text.substr(0, trimmed_end(text));
}

}  // namespace vellumor::llm_json::utf8
