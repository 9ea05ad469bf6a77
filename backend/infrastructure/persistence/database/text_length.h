#pragma once

#include <cstdint>
#include <string_view>

namespace vellumor::persistence {

// What SQLite's length() answers for `text` stored as TEXT: its characters
// before the first NUL, malformed bytes counted as SQLite counts them. Lets a
// write bring the figure with the text, counted on the caller's thread a
// block at a time, instead of the single writer walking the text byte by byte.
std::int64_t sqlite_text_length(std::string_view text);

}  // namespace vellumor::persistence
