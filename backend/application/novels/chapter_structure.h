#pragma once

#include <cstdint>
#include <string_view>

#include "application/novels/chapter_dto.h"

namespace vellumor::application {

// Runs of ASCII letters that stand alone: no letter, digit (of any script) or
// underscore directly before or after. "don't" holds two, "abc123" none.
std::int64_t count_latin_words(std::string_view text);

// The structure analysis of a chapter's prose: word count (ideographs of
// U+4E00..U+9FFF plus Latin words), non-blank lines, the share of characters
// inside ASCII double quotes on one line, scene breaks ("---" or three line
// feeds) plus one, and the pacing from the words per paragraph (below 30
// "fast", above 80 "slow"). Empty or blank prose analyses to 0, 0, 0.0, 0,
// "medium".
ChapterStructureDTO analyze_chapter_structure(std::string_view content);

}  // namespace vellumor::application
