#include "common/text/word_count.h"

#include <string>

#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace vellumor::text {

namespace {

bool is_counted_ideograph(char32_t code_point) {
  return (code_point >= 0x4E00 && code_point <= 0x9FFF) ||
         (code_point >= 0x3400 && code_point <= 0x4DBF) ||
         (code_point >= 0x20000 && code_point <= 0x2A6DF) ||
         (code_point >= 0x2A700 && code_point <= 0x2CEAF);
}

bool is_ascii_letter(char32_t code_point) {
  return (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z');
}

}  // namespace

std::int64_t count_latin_words(std::string_view text) {
  // With Unicode classes \b sees letters and digits of every script as word
  // characters, so letters glued to an ideograph or a digit do not count.
  static const Regex kLatinWord(R"(\b[a-zA-Z]+\b)");
  return static_cast<std::int64_t>(kLatinWord.count(text));
}

std::int64_t count_words(std::string_view text) {
  if (is_blank(text)) return 0;
  std::int64_t ideographs = 0;
  bool has_letters = false;
  std::string rest;
  rest.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const char32_t code_point = decode_next(text, offset);
    if (is_counted_ideograph(code_point)) {
      ++ideographs;
    } else {
      has_letters = has_letters || is_ascii_letter(code_point);
      rest.append(text.substr(start, offset - start));
    }
  }
  // Chinese prose rarely holds a Latin letter: the regex runs only when one is there.
  return has_letters ? ideographs + count_latin_words(rest) : ideographs;
}

}  // namespace vellumor::text
