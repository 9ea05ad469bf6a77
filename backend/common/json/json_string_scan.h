#pragma once

#include <cstdint>
#include <cstring>

// The byte scan that JSON string reading and writing share: long runs of
// text that need no escape and are valid UTF-8 are skipped several bytes at a
// time, so a chapter of Chinese text costs a few comparisons per character.
namespace vellumor::json_text {

// Eight bytes that stand in a JSON string as they are: ASCII, no control
// character, no quote and no backslash.
inline bool plain_ascii_word(const unsigned char* at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  const auto has_zero = [](std::uint64_t value) { return ((value - kOnes) & ~value & kHigh) != 0; };
  const bool below_space = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
  return (word & kHigh) == 0 && !below_space && !has_zero(word ^ ('"' * kOnes)) &&
         !has_zero(word ^ ('\\' * kOnes));
}

// Strict UTF-8 (no overlong forms, surrogates or code points beyond U+10FFFF)
// for the sequence of `length` bytes (2..4) at `at`: what the JSON library
// accepts without complaint.
inline bool valid_utf8_sequence(const unsigned char* at, std::size_t length) {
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

// The length of the UTF-8 sequence `lead` starts, or 0 when it starts none.
inline std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The first byte in [at, end) that cannot stand in a JSON string as it is:
// a quote, a backslash, a control character, or the start of invalid or
// truncated UTF-8; `end` when there is none.
inline const unsigned char* plain_text_end(const unsigned char* at, const unsigned char* end) {
  while (at < end) {
    const unsigned char lead = *at;
    if (lead < 0x80) {
      if (end - at >= 8 && plain_ascii_word(at)) {
        at += 8;
      } else if (lead < 0x20 || lead == '"' || lead == '\\') {
        return at;
      } else {
        ++at;
      }
      continue;
    }
    if (lead > 0xE0 && lead < 0xF0 && lead != 0xED && end - at >= 3 && (at[1] & 0xC0) == 0x80 &&
        (at[2] & 0xC0) == 0x80) {
      at += 3;  // the three-byte forms of Chinese text, checked inline
      continue;
    }
    const std::size_t length = utf8_sequence_length(lead);
    if (length == 0 || static_cast<std::size_t>(end - at) < length ||
        !valid_utf8_sequence(at, length))
      return at;
    at += length;
  }
  return end;
}

}  // namespace vellumor::json_text
