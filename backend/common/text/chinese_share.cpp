/*
 * Counts Chinese ideographs against all letters by decoding UTF-8 one code point at a time.
 * chinese_share gives the ratio, mostly_not_chinese compares it with the threshold, and
 * not_chinese_warning words it; has_chinese stops at the first ideograph.
 */
#include "common/text/chinese_share.h"

#include <cmath>

#include <unicode/uchar.h>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::text {

namespace {

constexpr std::size_t kLettersToJudge = 20;

// Ideographs beyond the basic block (extension A, compatibility) count as Chinese too.
bool is_chinese(char32_t code_point) {
  return is_cjk_ideograph(code_point) || (code_point >= 0x3400 && code_point <= 0x4DBF) ||
         (code_point >= 0xF900 && code_point <= 0xFAFF);
}

}  // namespace

std::optional<double> chinese_share(std::string_view utf8) {
  std::size_t chinese = 0;
  std::size_t letters = 0;
  for (std::size_t offset = 0; offset < utf8.size();) {
    const char32_t code_point = decode_next(utf8, offset);
    if (is_chinese(code_point)) {
      ++chinese;
      // Ideographs count on both sides, which keeps the share within 0 and 1: 5 among 20 letters
      // gives 0.25.
      ++letters;
    } else if (u_isalpha(static_cast<UChar32>(code_point))) {
      ++letters;
    }
  }
  if (letters < kLettersToJudge) return std::nullopt;
  return static_cast<double>(chinese) / static_cast<double>(letters);
}

bool has_chinese(std::string_view utf8) {
  for (std::size_t offset = 0; offset < utf8.size();) {
    if (is_chinese(decode_next(utf8, offset))) return true;
  }
  return false;
}

bool mostly_not_chinese(std::string_view utf8) {
  const auto share = chinese_share(utf8);
  // A text too short to judge returns false here, as does a share of exactly one half.
  return share && *share < kMostlyChineseShare;
}

std::string not_chinese_warning(std::string_view what, double share) {
  const long percent = std::lround(share * 100);
  return std::string(what) + "大部分不是中文（中文字符只占 " + std::to_string(percent) +
         "%），可能是模型没有按中文作答";
}

}  // namespace vellumor::text
