#include "common/json/json_string_writer.h"

#include <nlohmann/json.hpp>

#include "common/json/json_string_scan.h"
#include "common/text/utf8_scan.h"

namespace vellumor::json_text {

namespace {

void append_escape(std::string& out, unsigned char ch) {
  switch (ch) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
}

// Copies between the few bytes that need an escape; the text is known to be
// well-formed UTF-8. The opening quote is written already.
void append_valid_rest(std::string& out, std::string_view text) {
  std::size_t copied = 0;
  for (std::size_t at = text::scan::find_json_escape(text); at != std::string_view::npos;
       at = text::scan::find_json_escape(text, copied)) {
    out.append(text.data() + copied, at - copied);
    append_escape(out, static_cast<unsigned char>(text[at]));
    copied = at + 1;
  }
  out.append(text.data() + copied, text.size() - copied);
  out.push_back('"');
}

}  // namespace

void append_valid_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  append_valid_rest(out, text);
}

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Chapter texts: checked as a whole, then copied between the few bytes
  // that need an escape.
  if (text.size() >= 32 && text::scan::valid_utf8(text)) {
    append_valid_rest(out, text);
    return;
  }
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const unsigned char* start = begin;  // first byte not yet copied
  for (const unsigned char* at = plain_text_end(begin, end); at != end;
       at = plain_text_end(at, end)) {
    if (*at >= 0x20 && *at != '"' && *at != '\\') {
      // Invalid UTF-8 is rare; the library's own replacement rules decide
      // the bytes of the whole string.
      out.resize(mark);
      out += nlohmann::json(std::string(text))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
    out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(at - start));
    append_escape(out, *at);
    start = ++at;
  }
  out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
  out.push_back('"');
}

}  // namespace vellumor::json_text
