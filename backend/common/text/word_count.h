#pragma once

#include <cstdint>
#include <string_view>

namespace vellumor::text {

// The one word count of the product, wherever an author sees a length (the
// library, a book card, the chapter list, the workbench's figures, the
// statistics): every CJK ideograph of U+4E00..U+9FFF, U+3400..U+4DBF,
// U+20000..U+2A6DF and U+2A700..U+2CEAF counts one, plus the standalone runs
// of ASCII letters in what is left once those ideographs are removed
// ("abc中def" is one word, "abc123" none, "don't" two). Punctuation, digits
// and blanks count nothing; empty or blank text counts 0. The UI counts the
// text in its editor by the same rule (frontend/src/lib/wordCount.ts); both
// are checked against frontend/src/lib/wordCountCases.json.
std::int64_t count_words(std::string_view text);

// Runs of ASCII letters that stand alone: no letter, digit (of any script) or
// underscore directly before or after. "don't" holds two, "abc123" none.
std::int64_t count_latin_words(std::string_view text);

}  // namespace vellumor::text
