#include "application/statistics/word_count_rule.h"

#include <string>

#include "application/novels/chapter_structure.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application {

namespace {

bool is_counted_ideograph(char32_t code_point) {
  return (code_point >= 0x4E00 && code_point <= 0x9FFF) || (code_point >= 0x3400 && code_point <= 0x4DBF) ||
         (code_point >= 0x20000 && code_point <= 0x2A6DF) || (code_point >= 0x2A700 && code_point <= 0x2CEAF);
}

}  // namespace

std::int64_t count_words(std::string_view text) {
  if (text::is_blank(text)) return 0;
  std::int64_t ideographs = 0;
  std::string rest;
  rest.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const char32_t code_point = text::decode_next(text, offset);
    if (is_counted_ideograph(code_point)) {
      ++ideographs;
    } else {
      rest.append(text.substr(start, offset - start));
    }
  }
  return ideographs + count_latin_words(rest);
}

}  // namespace vellumor::application
