#pragma once

#include <optional>
#include <string>
#include <string_view>

// How much of a text is Chinese: a model that answers a Chinese book in
// English (or in another script) must be told apart from a chapter that
// names a place in Latin letters.
namespace vellumor::text {

// The share (0..1) of CJK ideographs among the text's letters (ideographs and
// letters of any alphabet; digits, punctuation and blanks do not count), or
// nothing for a text of fewer than 20 letters, too short to judge.
std::optional<double> chinese_share(std::string_view utf8);

// True when the text holds any Chinese ideograph: a failure text without one
// is a program's or a service's own words, never yet told to the author.
bool has_chinese(std::string_view utf8);

// Below this share a prose or plan answer is "mostly not Chinese".
inline constexpr double kMostlyChineseShare = 0.5;

// True when the text has enough letters to judge and most are not Chinese.
bool mostly_not_chinese(std::string_view utf8);

// What the author is told of such a text, with its Chinese share in whole
// percent ("第 3 章正文大部分不是中文（中文字符只占 12%），可能是模型没有按中文
// 作答"); the caller adds what to do.
std::string not_chinese_warning(std::string_view what, double share);

}  // namespace vellumor::text
