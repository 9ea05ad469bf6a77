#include "infrastructure/persistence/database/text_length.h"

#include "common/text/utf8_scan.h"

namespace vellumor::persistence {

std::int64_t sqlite_text_length(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (const auto counted = text::scan::valid_code_points(text))
    return static_cast<std::int64_t>(*counted);
  // SQLite's own walk: a byte from 0xC0 up takes the continuation bytes that
  // follow it; every other byte is one character.
  std::int64_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0xC0) continue;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return count;
}

}  // namespace vellumor::persistence
