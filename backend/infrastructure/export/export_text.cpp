/*
 * Cleans and escapes text for the export writers, in two independent passes that each build a new
 * string. The first decodes by character, because what XML forbids is a matter of code points; the
 * second can go byte by byte, because no byte of a multi-byte UTF-8 sequence equals an ASCII
 * character.
 */
#include "infrastructure/export/export_text.h"

#include "common/text/code_points.h"

namespace vellumor::exporting {

namespace {

bool allowed_in_xml(char32_t c) {
  if (c < 0x20) return c == U'\t' || c == U'\n' || c == U'\r';
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

std::string xml_safe_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    const std::size_t start = offset;
    const char32_t c = text::decode_next(utf8, offset);
    if (!allowed_in_xml(c)) continue;
    // U+FFFD may stand for invalid source bytes, so it is encoded afresh; copying the source range
    // would carry those bytes through.
    if (c == 0xFFFD) {
      text::append_utf8(out, c);
    } else {
      out.append(utf8.substr(start, offset - start));
    }
  }
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vellumor::exporting
