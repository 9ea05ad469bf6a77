#pragma once

#include <cstdint>
#include <string_view>

#include "application/novels/chapter_dto.h"

namespace vellumor::application {

// The structure analysis of a chapter's prose: word count (text::count_words), non-blank lines, the
// share of characters inside ASCII double quotes on one line, scene breaks ("---" or three line
// feeds) plus one, and the pacing from the words per paragraph (below 30
// "fast", above 80 "slow"). Empty or blank prose analyses to 0, 0, 0.0, 0,
// "medium".
ChapterStructureDTO analyze_chapter_structure(std::string_view content);

}  // namespace vellumor::application
