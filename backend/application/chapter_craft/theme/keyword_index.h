#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellumor::application::chapter_craft {

// Finds which of a fixed set of keywords occur in a text (plain,
// case-sensitive substrings) in one pass over the text, instead of one search
// per keyword: genre triggers are tested against outlines of thousands of
// characters on every chapter. UTF-8 is self-synchronising, so a keyword can
// only start where a character starts; the pass tests each character against
// a filter of first characters and compares only the few keywords that begin
// with it.
//
// Thread safety: immutable after construction.
class KeywordIndex {
 public:
  // Keyword ids are positions in `keywords`; empty keywords never occur.
  explicit KeywordIndex(std::vector<std::string> keywords);

  // True when any keyword occurs in `text`.
  bool contains_any(std::string_view text) const;
  // Per keyword id, whether it occurs in `text`.
  std::vector<bool> occurring(std::string_view text) const;

 private:
  // Calls `hit(id)` for each keyword found starting at each character; stops
  // when `hit` returns false.
  template <typename Hit>
  void scan(std::string_view text, Hit&& hit) const;

  std::vector<std::string> keywords_;
  std::bitset<65536> first_filter_;  // low 16 bits of each keyword's first code point
  std::unordered_map<char32_t, std::vector<std::size_t>> by_first_;
};

}  // namespace vellumor::application::chapter_craft
