#include "common/json/json_string_writer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/text/utf8_scan.h"

namespace vellumor::json_text {

namespace {

// What a byte asks of the writer: 0 copy it, 1 escape it, 2..4 the length of
// the UTF-8 sequence it starts (checked further), 5 never valid as a lead.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    std::uint8_t kind = 0;
    if (byte < 0x20 || byte == '"' || byte == '\\') {
      kind = 1;
    } else if (byte >= 0x80 && byte < 0xC2) {
      kind = 5;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      kind = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      kind = 3;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      kind = 4;
    } else if (byte > 0xF4) {
      kind = 5;
    }
    table[static_cast<std::size_t>(byte)] = kind;
  }
  return table;
}();

// Strict UTF-8 (no overlong forms, surrogates or code points beyond U+10FFFF)
// for the sequence of `length` bytes at `at`: what the JSON library accepts
// without replacing anything.
bool valid_sequence(const unsigned char* at, std::size_t length) {
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (at[0] == 0xE0) low = 0xA0;
  if (at[0] == 0xED) high = 0x9F;
  if (at[0] == 0xF0) low = 0x90;
  if (at[0] == 0xF4) high = 0x8F;
  if (at[1] < low || at[1] > high) return false;
  for (std::size_t k = 2; k < length; ++k) {
    if (at[k] < 0x80 || at[k] > 0xBF) return false;
  }
  return true;
}

// Eight bytes that are copied as they are: ASCII, no control character, no
// quote and no backslash.
bool plain_ascii_word(const unsigned char* at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  const auto has_zero = [&](std::uint64_t value) { return ((value - kOnes) & ~value & kHigh) != 0; };
  const bool below_space = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
  return (word & kHigh) == 0 && !below_space && !has_zero(word ^ ('"' * kOnes)) && !has_zero(word ^ ('\\' * kOnes));
}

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

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Chapter texts: checked as a whole, then copied between the few bytes
  // that need an escape.
  if (text.size() >= 32 && text::scan::valid_utf8(text)) {
    std::size_t copied = 0;
    for (std::size_t at = text::scan::find_json_escape(text); at != std::string_view::npos;
         at = text::scan::find_json_escape(text, copied)) {
      out.append(text.data() + copied, at - copied);
      append_escape(out, static_cast<unsigned char>(text[at]));
      copied = at + 1;
    }
    out.append(text.data() + copied, text.size() - copied);
    out.push_back('"');
    return;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead > 0xE0 && lead < 0xF0 && lead != 0xED && i + 3 <= size && (bytes[i + 1] & 0xC0) == 0x80 &&
        (bytes[i + 2] & 0xC0) == 0x80) {
      i += 3;  // the three-byte forms of Chinese text, checked inline
      continue;
    }
    if (lead < 0x80 && i + 8 <= size && plain_ascii_word(bytes + i)) {
      i += 8;
      continue;
    }
    const std::uint8_t kind = kByteClass[lead];
    if (kind == 0) {
      ++i;
    } else if (kind == 1) {
      out.append(text.data() + start, i - start);
      append_escape(out, bytes[i]);
      start = ++i;
    } else if (kind < 5 && i + kind <= size && valid_sequence(bytes + i, kind)) {
      i += kind;
    } else {
      // Invalid UTF-8 is rare; the library's own replacement rules decide
      // the bytes of the whole string.
      out.resize(mark);
      out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out.append(text.data() + start, size - start);
  out.push_back('"');
}

}  // namespace vellumor::json_text
