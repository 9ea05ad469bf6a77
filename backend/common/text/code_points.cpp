#include "common/text/code_points.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/text/utf8_scan.h"

namespace vellumor::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Byte length of the well-formed sequence at `offset`, or 0 when the byte
// there does not start one. Overlong forms, surrogates and values past
// U+10FFFF are ill-formed, as in the Unicode standard's table of
// well-formed byte sequences.
// Inlined: it runs once for every code point the text helpers walk.
[[gnu::always_inline]] inline std::size_t sequence_length(std::string_view bytes,
                                                          std::size_t offset) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
  const std::size_t left = bytes.size() - offset;
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return left >= 2 && is_continuation_byte(at(1)) ? 2 : 0;
  if (lead < 0xF0) {
    if (left < 3) return 0;
    const unsigned char second = at(1);
    const bool second_ok = lead == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                           : lead == 0xED ? (second >= 0x80 && second <= 0x9F)
                                          : is_continuation_byte(second);
    return second_ok && is_continuation_byte(at(2)) ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (left < 4) return 0;
    const unsigned char second = at(1);
    const bool second_ok = lead == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                           : lead == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                          : is_continuation_byte(second);
    return second_ok && is_continuation_byte(at(2)) && is_continuation_byte(at(3)) ? 4 : 0;
  }
  return 0;
}

// Byte offset of code point `index` (clamped to the end).
std::size_t byte_offset(std::string_view utf8, std::size_t index) {
  std::size_t offset = 0;
  for (std::size_t seen = 0; seen < index && offset < utf8.size(); ++seen) {
    decode_next(utf8, offset);
  }
  return offset;
}

std::size_t clamp_index(std::ptrdiff_t index, std::size_t length) {
  const auto signed_length = static_cast<std::ptrdiff_t>(length);
  if (index < 0) index += signed_length;
  return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(index, 0, signed_length));
}

}  // namespace

std::size_t find_text(std::string_view text, std::string_view word, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  if (word.empty()) return from;
  const void* found = memmem(text.data() + from, text.size() - from, word.data(), word.size());
  return found == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

namespace {

// The code point of the `length`-byte well-formed sequence at `offset`.
[[gnu::always_inline]] inline char32_t code_point_of(std::string_view utf8, std::size_t offset,
                                                     std::size_t length) {
  const auto at = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(utf8[offset + i]));
  };
  char32_t code_point = kReplacement;
  switch (length) {
    case 1:
      code_point = at(0);
      break;
    case 2:
      code_point = ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
      break;
    case 3:
      code_point = ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
      break;
    case 4:
      code_point =
          ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
      break;
    default:
      break;
  }
  return code_point;
}

}  // namespace

char32_t decode_next(std::string_view utf8, std::size_t& offset) {
  const std::size_t length = sequence_length(utf8, offset);
  const char32_t code_point = code_point_of(utf8, offset, length);
  offset += length == 0 ? 1 : length;
  return code_point;
}

std::size_t decode_at(std::string_view utf8, std::size_t offset, char32_t& code_point) {
  const std::size_t length = sequence_length(utf8, offset);
  if (length != 0) code_point = code_point_of(utf8, offset, length);
  return length;
}

void append_utf8(std::string& out, char32_t code_point) {
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
    code_point = kReplacement;
  }
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::size_t code_point_length(std::string_view utf8) {
  // Word counts of whole books run through here. Well-formed text (nearly
  // all of it) is checked and counted a block at a time; other text byte by
  // byte, ASCII eight bytes at a time and the three-byte sequences of Chinese
  // text checked inline, the rest by the full rules.
  if (utf8.size() >= 64) {
    if (const auto counted = scan::valid_code_points(utf8)) return *counted;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  std::size_t count = 0;
  std::size_t offset = 0;
  while (offset < size) {
    const unsigned char lead = bytes[offset];
    if (lead < 0x80 && offset + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes + offset, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        offset += 8;
        count += 8;
        continue;
      }
    }
    ++count;
    if (lead < 0x80) {
      ++offset;
    } else if (lead > 0xE0 && lead < 0xF0 && lead != 0xED && offset + 3 <= size &&
               is_continuation_byte(bytes[offset + 1]) && is_continuation_byte(bytes[offset + 2])) {
      // E0 and ED narrow the second byte's range; every other lead of a
      // three-byte form takes any two continuation bytes.
      offset += 3;
    } else {
      const std::size_t length = sequence_length(utf8, offset);
      offset += length == 0 ? 1 : length;
    }
  }
  return count;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t offset = 0; offset < utf8.size();) out.push_back(decode_next(utf8, offset));
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t code_point : text) append_utf8(out, code_point);
  return out;
}

std::string to_utf8(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return scan::valid_utf8(bytes); }

std::string slice(std::string_view utf8, std::ptrdiff_t start, std::optional<std::ptrdiff_t> end) {
  // Only negative indices need the length; positive ones clamp by walking.
  const bool needs_length = start < 0 || (end && *end < 0);
  const std::size_t length = needs_length ? code_point_length(utf8) : SIZE_MAX;
  const std::size_t first =
      start < 0 ? clamp_index(start, length) : static_cast<std::size_t>(start);
  const std::size_t last = !end       ? SIZE_MAX
                           : *end < 0 ? clamp_index(*end, length)
                                      : static_cast<std::size_t>(*end);
  if (last <= first) return {};
  const std::size_t first_byte = byte_offset(utf8, first);
  std::size_t last_byte = first_byte;
  for (std::size_t index = first; index < last && last_byte < utf8.size(); ++index) {
    decode_next(utf8, last_byte);
  }
  return std::string(utf8.substr(first_byte, last_byte - first_byte));
}

std::string head(std::string_view utf8, std::size_t count) {
  return std::string(utf8.substr(0, byte_offset(utf8, count)));
}

std::string tail(std::string_view utf8, std::size_t count) {
  const std::size_t length = code_point_length(utf8);
  if (count >= length) return std::string(utf8);
  return std::string(utf8.substr(byte_offset(utf8, length - count)));
}

}  // namespace vellumor::text
