#include "common/text/utf8_scan.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/json/json_string_scan.h"

namespace vellumor::text::scan {

namespace {

std::atomic<bool> g_use_vector{true};

bool vector_ready() {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2 && g_use_vector.load(std::memory_order_relaxed);
}

// --- one byte at a time -------------------------------------------------------

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool valid_bytewise(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = json_text::utf8_sequence_length(bytes[i]);
    if (length == 0 || size - i < length || !json_text::valid_utf8_sequence(bytes + i, length))
      return false;
    i += length;
  }
  return true;
}

std::size_t count_bytewise(const unsigned char* bytes, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) count += continuation(bytes[i]) ? 0 : 1;
  return count;
}

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

std::size_t find_escape_bytewise(const unsigned char* bytes, std::size_t size, std::size_t from) {
  for (std::size_t i = from; i < size; ++i) {
    if (needs_escape(bytes[i])) return i;
  }
  return std::string_view::npos;
}

// --- 32 bytes at a time -------------------------------------------------------
//
// Validation by lookup tables: each byte and the one before it index three
// small tables whose AND is non-zero exactly for the byte pairs no valid text
// contains (too short, too long, overlong, surrogate, too large); a separate
// check demands the continuation bytes that three- and four-byte leads need
// two and three places on.

constexpr std::uint8_t kTooShort = 1 << 0;
constexpr std::uint8_t kTooLong = 1 << 1;
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;
constexpr std::uint8_t kTwoConts = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define VELLUMOR_TABLE16(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15) \
  _mm256_setr_epi8(static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2),        \
                   static_cast<char>(a3), static_cast<char>(a4), static_cast<char>(a5),        \
                   static_cast<char>(a6), static_cast<char>(a7), static_cast<char>(a8),        \
                   static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),      \
                   static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),     \
                   static_cast<char>(a15), static_cast<char>(a0), static_cast<char>(a1),       \
                   static_cast<char>(a2), static_cast<char>(a3), static_cast<char>(a4),        \
                   static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7),        \
                   static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10),       \
                   static_cast<char>(a11), static_cast<char>(a12), static_cast<char>(a13),     \
                   static_cast<char>(a14), static_cast<char>(a15))

struct ValidatorState {
  __m256i error;
  __m256i previous;
  __m256i previous_incomplete;
};

[[gnu::target("avx2")]] inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The block shifted by `n` bytes, the last bytes of the previous block in front.
template <int n>
[[gnu::target("avx2")]] inline __m256i before(__m256i input, __m256i previous_block) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous_block, input, 0x21), 16 - n);
}

[[gnu::target("avx2")]] inline void validate_block(ValidatorState& state, __m256i input) {
  __m256i& error = state.error;
  __m256i& previous = state.previous;
  __m256i& previous_incomplete = state.previous_incomplete;
  {
    if (_mm256_movemask_epi8(input) == 0) {
      error = _mm256_or_si256(error, previous_incomplete);
      previous_incomplete = _mm256_setzero_si256();
      previous = input;
      return;
    }
    const __m256i prev1 = before<1>(input, previous);
    const __m256i byte_1_high = _mm256_shuffle_epi8(
        VELLUMOR_TABLE16(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                         kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts,
                         kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
                         kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
        high_nibbles(prev1));
    constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
    const __m256i byte_1_low = _mm256_shuffle_epi8(
        VELLUMOR_TABLE16(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                         kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                         kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
        _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
    constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
    const __m256i byte_2_high = _mm256_shuffle_epi8(
        VELLUMOR_TABLE16(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                         kTooShort, kTooShort, kCont | kOverlong3 | kTooLarge1000 | kOverlong4,
                         kCont | kOverlong3 | kTooLarge, kCont | kSurrogate | kTooLarge,
                         kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
                         kTooShort),
        high_nibbles(input));
    const __m256i special =
        _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);

    const __m256i prev2 = before<2>(input, previous);
    const __m256i prev3 = before<3>(input, previous);
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth =
        _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));

    // A lead in the last three bytes whose sequence runs past the block.
    const __m256i limits =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    previous_incomplete = _mm256_subs_epu8(input, limits);
    previous = input;
  }
}

#undef VELLUMOR_TABLE16

// Every byte but a continuation byte (0x80..0xBF, signed -128..-65) starts a code point.
[[gnu::target("avx2")]] inline std::size_t starts_in(__m256i block) {
  const auto starts = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpgt_epi8(block, _mm256_set1_epi8(-65))));
  return static_cast<std::size_t>(__builtin_popcount(starts));
}

// Validates, and counts the code points on the way when asked: a word count
// then reads the text once.
template <bool kCount>
[[gnu::target("avx2")]] bool valid_vector(const unsigned char* bytes, std::size_t size,
                                          std::size_t& count) {
  ValidatorState state{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    validate_block(state, block);
    if constexpr (kCount) count += starts_in(block);
  }
  if (i < size) {
    // The rest, followed by zeros: a sequence cut short meets ASCII.
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, bytes + i, size - i);
    const __m256i block = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    validate_block(state, block);
    if constexpr (kCount) count += starts_in(block) - (32 - (size - i));
  }
  const __m256i error = _mm256_or_si256(state.error, state.previous_incomplete);
  return _mm256_testz_si256(error, error) != 0;
}

[[gnu::target("avx2")]] std::size_t count_vector(const unsigned char* bytes, std::size_t size) {
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32)
    count += starts_in(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)));
  return count + count_bytewise(bytes + i, size - i);
}

[[gnu::target("avx2")]] std::size_t find_escape_vector(const unsigned char* bytes, std::size_t size,
                                                       std::size_t from) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i last_control = _mm256_set1_epi8(0x1F);
  std::size_t i = from;
  for (; i + 32 <= size; i += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(block, last_control), block);
    const __m256i hits = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(block, quote), _mm256_cmpeq_epi8(block, backslash)),
        control);
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return find_escape_bytewise(bytes, size, i);
}

const unsigned char* data_of(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  std::size_t unused = 0;
  if (vector_ready() && bytes.size() >= 32)
    return valid_vector<false>(data_of(bytes), bytes.size(), unused);
  return valid_bytewise(data_of(bytes), bytes.size());
}

std::optional<std::size_t> valid_code_points(std::string_view bytes) {
  if (vector_ready() && bytes.size() >= 32) {
    std::size_t count = 0;
    if (!valid_vector<true>(data_of(bytes), bytes.size(), count)) return std::nullopt;
    return count;
  }
  if (!valid_bytewise(data_of(bytes), bytes.size())) return std::nullopt;
  return count_bytewise(data_of(bytes), bytes.size());
}

std::size_t count_code_points(std::string_view bytes) {
  if (vector_ready()) return count_vector(data_of(bytes), bytes.size());
  return count_bytewise(data_of(bytes), bytes.size());
}

std::size_t find_json_escape(std::string_view bytes, std::size_t from) {
  if (from >= bytes.size()) return std::string_view::npos;
  if (vector_ready()) return find_escape_vector(data_of(bytes), bytes.size(), from);
  return find_escape_bytewise(data_of(bytes), bytes.size(), from);
}

void use_vector_instructions(bool use) { g_use_vector.store(use, std::memory_order_relaxed); }

}  // namespace vellumor::text::scan
