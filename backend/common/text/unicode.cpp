#include "common/text/unicode.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/text/code_points.h"

namespace vellumor::text {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Decodes through our own decoder (one U+FFFD per invalid byte) so that case
// mapping sees the same code points as every length and slice.
icu::UnicodeString to_icu(std::string_view utf8) {
  const std::u32string wide = to_u32(utf8);
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(wide.data()),
                                       static_cast<int32_t>(wide.size()));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The end of the last code point in [first, end) for which `drop` does not
// hold, or `first`. `first` is a code point boundary. Walks back from the
// end: a byte that is not a continuation byte always starts a code point of
// the forward decoding, so the tail decodes alike both ways; where the tail is
// not plainly a whole code point (stray continuation bytes) it walks forward
// from `first`.
template <typename Predicate>
std::size_t kept_end(std::string_view utf8, std::size_t first, std::size_t end, Predicate drop) {
  while (end > first) {
    std::size_t start = end - 1;
    while (start > first && end - start < 4 &&
           is_continuation_byte(static_cast<unsigned char>(utf8[start])))
      --start;
    std::size_t offset = start;
    if (is_continuation_byte(static_cast<unsigned char>(utf8[start]))) break;
    const char32_t code_point = decode_next(utf8, offset);
    if (offset != end) break;
    if (!drop(code_point)) return end;
    end = start;
  }
  std::size_t last = first;
  for (std::size_t offset = first; offset < end;) {
    if (!drop(decode_next(utf8, offset))) last = offset;
  }
  return last;
}

// Drops leading and / or trailing code points for which `drop` holds.
template <typename Predicate>
std::string trim(std::string_view utf8, bool leading, bool trailing, Predicate drop) {
  std::size_t first = 0;
  if (leading) {
    first = utf8.size();
    for (std::size_t offset = 0; offset < utf8.size();) {
      const std::size_t start = offset;
      if (!drop(decode_next(utf8, offset))) {
        first = start;
        break;
      }
    }
  }
  const std::size_t last = trailing ? kept_end(utf8, first, utf8.size(), drop) : utf8.size();
  return first < last ? std::string(utf8.substr(first, last - first)) : std::string();
}

}  // namespace

bool is_space(char32_t code_point) {
  // The information separators U+001C..U+001F are not White_Space in Unicode
  // but the stored formats' strip and split treat them as blanks.
  if (code_point >= 0x1C && code_point <= 0x1F) return true;
  // ASCII and everything past U+3000 (no White_Space code point lies there)
  // without the property lookup: strip and split call this for every code point.
  if (code_point < 0x80) return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20;
  if (code_point > 0x3000) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

std::string strip(std::string_view utf8) { return trim(utf8, true, true, is_space); }
std::string lstrip(std::string_view utf8) { return trim(utf8, true, false, is_space); }
std::string rstrip(std::string_view utf8) { return trim(utf8, false, true, is_space); }

std::string strip_chars(std::string_view utf8, std::string_view chars) {
  const std::u32string set = to_u32(chars);
  return trim(utf8, true, true,
              [&](char32_t code_point) { return set.find(code_point) != std::u32string::npos; });
}

bool is_blank(std::string_view utf8) {
  for (std::size_t offset = 0; offset < utf8.size();) {
    if (!is_space(decode_next(utf8, offset))) return false;
  }
  return true;
}

std::string to_lower(std::string_view utf8) {
  if (is_ascii(utf8)) return ascii_lower(utf8);
  return from_icu(to_icu(utf8).toLower(icu::Locale::getRoot()));
}

std::string to_upper(std::string_view utf8) {
  if (is_ascii(utf8)) return ascii_upper(utf8);
  return from_icu(to_icu(utf8).toUpper(icu::Locale::getRoot()));
}

std::string casefold(std::string_view utf8) {
  if (is_ascii(utf8)) return ascii_lower(utf8);
  return from_icu(to_icu(utf8).foldCase(U_FOLD_CASE_DEFAULT));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower_char);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper_char);
  return out;
}

std::vector<std::string> split_whitespace(std::string_view utf8) {
  std::vector<std::string> parts;
  std::size_t piece_start = 0;
  bool in_piece = false;
  for (std::size_t offset = 0; offset < utf8.size();) {
    const std::size_t start = offset;
    const bool blank = is_space(decode_next(utf8, offset));
    if (blank && in_piece) {
      parts.emplace_back(utf8.substr(piece_start, start - piece_start));
      in_piece = false;
    } else if (!blank && !in_piece) {
      piece_start = start;
      in_piece = true;
    }
  }
  if (in_piece) parts.emplace_back(utf8.substr(piece_start));
  return parts;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  if (separator.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(separator, start)) != std::string_view::npos;) {
    parts.emplace_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [text](std::string_view word) {
    return text.find(word) != std::string_view::npos;
  });
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(from, start)) != std::string_view::npos;) {
    out.append(text.substr(start, found - start));
    out.append(to);
    start = found + from.size();
  }
  out.append(text.substr(start));
  return out;
}

int digit_value(char32_t code_point) { return u_charDigitValue(static_cast<UChar32>(code_point)); }

bool is_cjk_ideograph(char32_t code_point) { return code_point >= 0x4E00 && code_point <= 0x9FFF; }

}  // namespace vellumor::text
