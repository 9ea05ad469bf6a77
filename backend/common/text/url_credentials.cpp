#include "common/text/url_credentials.h"

namespace vellumor::text {

namespace {

// Where an address's authority ends: at its path, query or fragment, or at
// whatever cannot be part of it in running text (blanks, quotes, brackets).
bool ends_authority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case ';':
    case '\\':
      return true;
    default:
      return static_cast<unsigned char>(c) < 0x20;
  }
}

// The user information of the address whose "://" is at `scheme_end`:
// [begin, at), or begin == at when there is none.
std::pair<std::size_t, std::size_t> user_info(std::string_view text, std::size_t scheme_end) {
  const std::size_t begin = scheme_end + 3;
  std::size_t end = begin;
  while (end < text.size() && !ends_authority(text[end])) ++end;
  const std::size_t at = text.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos || at == 0) return {begin, begin};
  return {begin, begin + at};
}

}  // namespace

bool has_url_credentials(std::string_view text) {
  for (std::size_t found = text.find("://"); found != std::string_view::npos;
       found = text.find("://", found + 3)) {
    const auto [begin, at] = user_info(text, found);
    if (at > begin) return true;
  }
  return false;
}

std::string hide_url_passwords(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t found = text.find("://"); found != std::string_view::npos;
       found = text.find("://", found + 3)) {
    const auto [begin, at] = user_info(text, found);
    if (at == begin) continue;
    const std::string_view info = text.substr(begin, at - begin);
    const std::size_t colon = info.find(':');
    const std::size_t secret = colon == std::string_view::npos ? begin : begin + colon + 1;
    if (text.substr(secret, at - secret) == kHiddenPassword) continue;
    out.append(text.substr(copied, secret - copied));
    out.append(kHiddenPassword);
    copied = at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace vellumor::text
