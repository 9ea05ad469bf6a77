/*
 * The constructor files each non-empty keyword under its first code point, and both queries run
 * the shared scan over those lists. The queries differ in what their callback returns: false ends
 * the scan at the first hit, true lets it go on to gather further ids. Index and scan decode with
 * one helper, so a malformed byte gets the same value on both sides.
 */
#include "application/chapter_craft/theme/keyword_index.h"

#include <utility>

#include "common/text/code_points.h"

namespace vellumor::application::chapter_craft {
namespace {

// The code point starting at `at` and its byte length; a stray byte counts
// as a one-byte character of its own value.
std::pair<char32_t, std::size_t> keyword_code_point_at(std::string_view text, std::size_t at) {
  char32_t code_point = 0;
  const std::size_t length = text::decode_at(text, at, code_point);
  if (length == 0) return {static_cast<unsigned char>(text[at]), 1};
  return {code_point, length};
}

}  // namespace

KeywordIndex::KeywordIndex(std::vector<std::string> keywords) : keywords_(std::move(keywords)) {
  for (std::size_t id = 0; id < keywords_.size(); ++id) {
    if (keywords_[id].empty()) continue;
    const char32_t first = keyword_code_point_at(keywords_[id], 0).first;
    first_filter_.set(first & 0xFFFF);
    by_first_[first].push_back(id);
  }
}

template <typename Hit>
void KeywordIndex::scan(std::string_view text, Hit&& hit) const {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [code_point, length] = keyword_code_point_at(text, at);
    // The filter holds 16 bits, so U+10041 shares a bit with U+0041; the map lookup by full code
    // point settles such collisions.
    if (first_filter_.test(code_point & 0xFFFF)) {
      if (const auto found = by_first_.find(code_point); found != by_first_.end()) {
        for (const std::size_t id : found->second) {
          const std::string& keyword = keywords_[id];
          // Near the end of the text compare() sees a shorter tail, which is unequal, so no length
          // check is needed.
          if (text.compare(at, keyword.size(), keyword) == 0 && !hit(id)) return;
        }
      }
    }
    at += length;
  }
}

bool KeywordIndex::contains_any(std::string_view text) const {
  bool found = false;
  scan(text, [&](std::size_t) {
    found = true;
    return false;
  });
  return found;
}

std::vector<bool> KeywordIndex::occurring(std::string_view text) const {
  std::vector<bool> seen(keywords_.size(), false);
  scan(text, [&](std::size_t id) {
    seen[id] = true;
    return true;
  });
  return seen;
}

}  // namespace vellumor::application::chapter_craft
