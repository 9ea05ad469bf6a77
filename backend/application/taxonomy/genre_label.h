#pragma once

#include <string>
#include <string_view>
#include <utility>

// A book's genre text as the pair (first-level genre, second-level genre).
namespace vellumor::application {

// Splits at the first of "/", "／", "-", "—", ">", "→" (in that order of
// preference) that the trimmed label holds; parts are trimmed and empty ones
// dropped. No part left gives ("", ""), one part (part, ""), more parts
// (first, the rest joined by " / "). A label without any of them gives
// (label, "").
//   "东方玄幻/仙侠" → ("东方玄幻", "仙侠");  "a-b/c" → ("a-b", "c")
std::pair<std::string, std::string> split_genre_label(std::string_view genre_label);

}  // namespace vellumor::application
