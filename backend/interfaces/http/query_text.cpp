/*
 * Splits a query string at its raw "&" and "=" first and decodes each half afterwards, so an
 * escaped separator such as "%26" stays inside its value.
 */
#include "interfaces/http/query_text.h"

#include <algorithm>

namespace vellumor::http {

namespace {

// The -1 for a non-hex character is what percent_decode tests before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t idx = 0; idx < text.size(); ++idx) {
    const char c = text[idx];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && idx + 2 < text.size() && hex_value(text[idx + 1]) >= 0 &&
               hex_value(text[idx + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A"; the two digits are then skipped here and the
      // "%" by the loop.
      out += static_cast<char>(hex_value(text[idx + 1]) * 16 + hex_value(text[idx + 2]));
      idx += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query_text(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, amp - start);
    if (!item.empty()) {
      // Only the first "=" splits: "a=b=c" gives the key "a" and the value "b=c".
      const std::size_t equals = item.find('=');
      const std::string_view key = item.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
      pairs.emplace_back(percent_decode(key, true), percent_decode(value, true));
    }
    start = amp + 1;
  }
  return pairs;
}

}  // namespace vellumor::http
