#include "infrastructure/json_stream/json_stream.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

// The scanners work on code points, so positions come out as the callers
// count them. Each is a single forward pass (the open-tail search also looks
// back a few tokens from each candidate quote), never a backtracking pattern.
namespace vellumor::json_stream {
namespace {

bool is_word_char(char32_t c) {
  return c == U'_' || u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c));
}

std::size_t skip_spaces(std::u32string_view text, std::size_t pos) {
  while (pos < text.size() && text::is_space(text[pos])) ++pos;
  return pos;
}

// Un-escapes a string value: \\ \n \t \" become their characters; any other
// backslash pair stays as written.
std::string unescape(std::u32string_view value) {
  std::u32string out;
  out.reserve(value.size());
  for (std::size_t pos = 0; pos < value.size(); ++pos) {
    const char32_t c = value[pos];
    if (c != U'\\' || pos + 1 >= value.size()) {
      out += c;
      continue;
    }
    const char32_t next = value[++pos];
    switch (next) {
      case U'\\':
        out += U'\\';
        break;
      case U'n':
        out += U'\n';
        break;
      case U't':
        out += U'\t';
        break;
      case U'"':
        out += U'"';
        break;
      default:
        out += U'\\';
        out += next;
        break;
    }
  }
  return text::to_utf8(out);
}

// The pair `"word"` <blanks> ":" <blanks> `"value"` starting at the quote at
// `start`: key range, value range (inside the quotes) and the end after the
// closing quote. `closed` is false when the value runs to the end of the text.
struct PairMatch {
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  bool closed = false;
};

std::optional<PairMatch> match_pair_at(std::u32string_view text, std::size_t start) {
  PairMatch match;
  std::size_t pos = start + 1;
  match.key_begin = pos;
  while (pos < text.size() && is_word_char(text[pos])) ++pos;
  if (pos == match.key_begin || pos >= text.size() || text[pos] != U'"') return std::nullopt;
  match.key_end = pos;
  pos = skip_spaces(text, pos + 1);
  if (pos >= text.size() || text[pos] != U':') return std::nullopt;
  pos = skip_spaces(text, pos + 1);
  if (pos >= text.size() || text[pos] != U'"') return std::nullopt;
  match.value_begin = ++pos;
  while (pos < text.size()) {
    if (text[pos] == U'\\') {
      if (pos + 1 >= text.size()) return std::nullopt;
      pos += 2;
    } else if (text[pos] == U'"') {
      match.value_end = pos;
      match.closed = true;
      return match;
    } else {
      ++pos;
    }
  }
  return std::nullopt;
}

// The key of `"word"` <blanks> ":" <blanks> just before the quote at
// `value_quote`, as a range, read backwards.
std::optional<std::pair<std::size_t, std::size_t>> key_before(std::u32string_view text,
                                                              std::size_t value_quote) {
  std::size_t pos = value_quote;
  while (pos > 0 && text::is_space(text[pos - 1])) --pos;
  if (pos == 0 || text[pos - 1] != U':') return std::nullopt;
  --pos;
  while (pos > 0 && text::is_space(text[pos - 1])) --pos;
  if (pos == 0 || text[pos - 1] != U'"') return std::nullopt;
  const std::size_t key_end = --pos;
  while (pos > 0 && is_word_char(text[pos - 1])) --pos;
  if (pos == key_end || pos == 0 || text[pos - 1] != U'"') return std::nullopt;
  return std::make_pair(pos, key_end);
}

}  // namespace

void JsonStreamBuffer::feed(std::string_view chunk) {
  if (!chunk.empty()) text.append(chunk);
}

std::optional<std::size_t> find_key_object_brace_start(std::string_view text,
                                                       std::string_view key) {
  const std::u32string haystack = text::to_u32(text);
  std::u32string quoted = U"\"";
  quoted.append(text::to_u32(key));
  quoted.push_back(U'"');
  for (std::size_t at = haystack.find(quoted); at != std::u32string::npos;
       at = haystack.find(quoted, at + 1)) {
    std::size_t pos = skip_spaces(haystack, at + quoted.size());
    if (pos >= haystack.size() || haystack[pos] != U':') continue;
    pos = skip_spaces(haystack, pos + 1);
    if (pos < haystack.size() && haystack[pos] == U'{') return pos;
  }
  return std::nullopt;
}

std::optional<std::size_t> scan_balanced_brace_end(std::string_view text, std::size_t brace_pos) {
  const std::u32string chars = text::to_u32(text);
  if (brace_pos >= chars.size() || chars[brace_pos] != U'{') return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t pos = brace_pos; pos < chars.size(); ++pos) {
    const char32_t c = chars[pos];
    if (escaped) {
      escaped = false;
    } else if (c == U'\\' && in_string) {
      escaped = true;
    } else if (c == U'"') {
      in_string = !in_string;
    } else if (in_string) {
      continue;
    } else if (c == U'{') {
      ++depth;
    } else if (c == U'}') {
      if (--depth == 0) return pos + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<nlohmann::ordered_json, std::size_t>> try_parse_json_object(
    std::string_view text, std::size_t brace_pos) {
  const std::optional<std::size_t> end = scan_balanced_brace_end(text, brace_pos);
  if (!end) return std::nullopt;
  const std::string slice =
      text::slice(text, static_cast<std::ptrdiff_t>(brace_pos), static_cast<std::ptrdiff_t>(*end));
  nlohmann::ordered_json value =
      nlohmann::ordered_json::parse(slice, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return std::make_pair(std::move(value), *end);
}

std::vector<std::pair<std::string, std::string>> extract_complete_string_fields(
    std::string_view body) {
  const std::u32string chars = text::to_u32(body);
  std::vector<std::pair<std::string, std::string>> fields;
  std::unordered_map<std::string, std::size_t> index_of;
  std::size_t pos = 0;
  while (pos < chars.size()) {
    if (chars[pos] != U'"') {
      ++pos;
      continue;
    }
    const std::optional<PairMatch> match = match_pair_at(chars, pos);
    if (!match) {
      ++pos;
      continue;
    }
    const std::u32string_view view(chars);
    std::string key =
        text::to_utf8(view.substr(match->key_begin, match->key_end - match->key_begin));
    std::string value =
        unescape(view.substr(match->value_begin, match->value_end - match->value_begin));
    const auto [found, inserted] = index_of.try_emplace(key, fields.size());
    if (inserted) {
      fields.emplace_back(std::move(key), std::move(value));
    } else {
      fields[found->second].second = std::move(value);
    }
    pos = match->value_end + 1;
  }
  return fields;
}

std::optional<std::pair<std::string, std::string>> extract_streaming_tail_string_field(
    std::string_view body) {
  const std::u32string chars = text::to_u32(body);
  // Which quotes are escaped does not depend on where a value starts: a
  // backslash run always begins after a non-backslash character, so its
  // length alone decides. Only quotes after the last unescaped one can open a
  // value that is still open at the end.
  std::vector<std::size_t> quotes;
  std::size_t backslash_run = 0;
  for (std::size_t pos = 0; pos < chars.size(); ++pos) {
    const char32_t c = chars[pos];
    if (c == U'"') {
      if (backslash_run % 2 == 0) quotes.clear();  // unescaped: the candidates restart here
      quotes.push_back(pos);
    }
    backslash_run = c == U'\\' ? backslash_run + 1 : 0;
  }
  if (backslash_run % 2 == 1) return std::nullopt;  // cut inside an escape
  const std::u32string_view view(chars);
  for (std::size_t quote : quotes) {
    const auto key = key_before(view, quote);
    if (!key) continue;
    std::string key_text = text::to_utf8(view.substr(key->first, key->second - key->first));
    for (const auto& [closed_key, closed_value] : extract_complete_string_fields(body)) {
      if (closed_key == key_text) return std::nullopt;
    }
    return std::make_pair(std::move(key_text), unescape(view.substr(quote + 1)));
  }
  return std::nullopt;
}

}  // namespace vellumor::json_stream
