#pragma once

#include <cstdint>
#include <string_view>

namespace vellumor::application {

// The word count of the writing statistics: every CJK ideograph of
// U+4E00..U+9FFF, U+3400..U+4DBF, U+20000..U+2A6DF and U+2A700..U+2CEAF
// counts one, plus the standalone runs of ASCII letters in what is left once
// those ideographs are removed ("abc中def" is one word, "abc123" none,
// "don't" two). Empty or blank text counts 0.
std::int64_t count_words(std::string_view text);

}  // namespace vellumor::application
