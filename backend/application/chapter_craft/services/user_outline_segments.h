#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumor::application::chapter_craft {

// Beat-sized segments of an author's outline: the outline's explicit
// structure (numbered lines, bullets, blank-line paragraphs); else, from 20
// characters, its sentences longer than 8 characters (at least 2); else,
// from 400 characters, n = min(max_beats, max(2, ⌈length / 500⌉)) chunks
// that end after a sentence mark within 80 characters of their nominal end;
// else the whole trimmed text. An empty outline gives no segment.
std::vector<std::string> segment_user_outline(std::string_view outline, int max_beats = 12);

}  // namespace vellumor::application::chapter_craft
