/*
 * Recognises placeholders in UTF-8 text by scanning forward, without building a tree or copying.
 * The blank, identifier and path scanners are combined by the match functions into opening brace,
 * name and closing brace. A scanner reports failure by returning its start position, a matcher by
 * returning nullopt. Matched names are views into the scanned text and live only as long as it
 * does.
 */
#include "infrastructure/prompts/template/placeholder_syntax.h"

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::infrastructure::prompts::syntax {

namespace {

bool is_ascii_blank(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t blank_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[pos]);
  // Bytes below 0x80 are whole characters, so only longer sequences need decoding.
  if (c < 0x80) return is_ascii_blank(c) ? 1 : 0;
  char32_t code_point = 0;
  const std::size_t length = text::decode_at(text, pos, code_point);
  // A sequence that cannot be decoded counts as no blank, which makes skip_blanks stop in front of
  // it.
  if (length == 0) return 0;
  return text::is_space(code_point) ? length : 0;
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const std::size_t length = blank_length(text, pos);
    if (length == 0) break;
    pos += length;
  }
  return pos;
}

// Walks forward only and remembers where the last non-blank character ended, so multi-byte blanks
// need no backward decoding. For " a b " begin is 1, end becomes 2 after a and 4 after b, and the
// last blank leaves it there, giving "a b". A text of blanks gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  const std::size_t begin = skip_blanks(text, 0);
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const std::size_t length = blank_length(text, pos);
    if (length == 0) {
      ++pos;
      // Skip continuation bytes so `end` always lands on a character boundary.
      while (pos < text.size() && text::is_continuation_byte(static_cast<unsigned char>(text[pos])))
        ++pos;
      end = pos;
    } else {
      pos += length;
    }
  }
  return text.substr(begin, end - begin);
}

bool is_identifier_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_identifier_char(char c) { return is_identifier_start(c) || is_ascii_digit(c); }

std::size_t scan_identifier(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !is_identifier_start(text[pos])) return pos;
  std::size_t end = pos + 1;
  while (end < text.size() && is_identifier_char(text[end])) ++end;
  return end;
}

// Takes selectors for as long as they are complete and otherwise stops before the one that is not.
// In "a.b[0]." the end moves from 1 to 3 to 6, and the final dot is left out; a matcher then finds
// a dot where it needs a closing brace and refuses the placeholder.
std::size_t scan_path(std::string_view text, std::size_t pos) {
  std::size_t end = scan_identifier(text, pos);
  if (end == pos) return pos;
  for (;;) {
    if (end < text.size() && text[end] == '.') {
      const std::size_t next = scan_identifier(text, end + 1);
      if (next == end + 1) return end;
      end = next;
    } else if (end < text.size() && text[end] == '[') {
      std::size_t digit = end + 1;
      if (digit < text.size() && text[digit] == '-') ++digit;
      std::size_t close = digit;
      while (close < text.size() && is_ascii_digit(text[close])) ++close;
      // close equals digit when no digit was found, which refuses "[]" and "[-]".
      if (close == digit || close >= text.size() || text[close] != ']') return end;
      end = close + 1;
    } else {
      return end;
    }
  }
}

std::optional<PlaceholderMatch> match_single_brace(std::string_view text, std::size_t pos,
                                                   bool allow_path) {
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  // Together with the next check this refuses "{{name}}" from both of its opening braces, leaving
  // that form to the double-brace matchers.
  if (pos > 0 && text[pos - 1] == '{') return std::nullopt;
  if (pos + 1 < text.size() && text[pos + 1] == '{') return std::nullopt;
  const std::size_t name_begin = skip_blanks(text, pos + 1);
  if (name_begin < text.size() && (text[name_begin] == '%' || text[name_begin] == '#')) {
    return std::nullopt;
  }
  const std::size_t name_end =
      allow_path ? scan_path(text, name_begin) : scan_identifier(text, name_begin);
  if (name_end == name_begin) return std::nullopt;
  const std::size_t close = skip_blanks(text, name_end);
  if (close >= text.size() || text[close] != '}') return std::nullopt;
  if (close + 1 < text.size() && text[close + 1] == '}') return std::nullopt;
  return PlaceholderMatch{close + 1, text.substr(name_begin, name_end - name_begin)};
}

std::optional<PlaceholderMatch> match_double_brace_path(std::string_view text, std::size_t pos,
                                                        bool allow_filters) {
  // pos must not exceed the text size, since string_view::compare throws beyond it; a remainder
  // shorter than two bytes just compares unequal.
  if (text.compare(pos, 2, "{{") != 0) return std::nullopt;
  const std::size_t path_begin = skip_blanks(text, pos + 2);
  const std::size_t path_end = scan_path(text, path_begin);
  if (path_end == path_begin) return std::nullopt;
  std::size_t close = skip_blanks(text, path_end);
  if (allow_filters && close < text.size() && text[close] == '|') {
    // Filter text ends at the first brace, even a quoted one: "{{ a | default('}') }}" is refused
    // because a quote follows that brace. On success the name is the path alone, without its
    // filters.
    close = text.find_first_of("{}", close + 1);
    if (close == std::string_view::npos) return std::nullopt;
  }
  if (text.compare(close, 2, "}}") != 0) return std::nullopt;
  return PlaceholderMatch{close + 2, text.substr(path_begin, path_end - path_begin)};
}

std::optional<PlaceholderMatch> match_double_brace_expression(std::string_view text,
                                                              std::size_t pos) {
  if (text.compare(pos, 2, "{{") != 0) return std::nullopt;
  const std::size_t begin = skip_blanks(text, pos + 2);
  // Only the first character is checked, so operators may follow: "{{ a + 1 }}" matches with the
  // name "a + 1", while "{{ 1 + a }}" does not.
  if (begin >= text.size() || !is_identifier_start(text[begin])) return std::nullopt;
  // The expression holds no brace, so it can only end at the first brace.
  const std::size_t brace = text.find_first_of("{}", begin);
  if (brace == std::string_view::npos || text.compare(brace, 2, "}}") != 0) return std::nullopt;
  return PlaceholderMatch{brace + 2, trim_blanks(text.substr(begin, brace - begin))};
}

}  // namespace vellumor::infrastructure::prompts::syntax
