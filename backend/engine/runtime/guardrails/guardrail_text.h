#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/regex.h"

// Counting helpers shared by the rule-based quality dimensions. Every length
// is in code points; byte offsets never leave this layer.
namespace vellumor::engine::guardrails {

// Code points of `text` after dropping spaces (U+0020) and line feeds.
std::size_t compact_length(std::string_view text);

// Non-overlapping occurrences of `word` (non-empty) in `text`.
std::size_t count_occurrences(std::string_view text, std::string_view word);

bool contains(std::string_view text, std::string_view word);

// Non-overlapping matches of `pattern`.
std::size_t count_matches(const text::Regex& pattern, std::string_view text);

// `text` cut at every code point in `delimiters` (each piece, empty ones
// included); with `collapse` a run of delimiters cuts once.
std::vector<std::string> cut_at(std::string_view text, std::u32string_view delimiters,
                                bool collapse = false);

// Pieces between blank lines ("\n\n"), stripped, empty ones dropped.
std::vector<std::string> paragraphs(std::string_view text);

// A literal pattern group such as (宗主|掌门): alternatives in written order.
using Alternatives = std::vector<std::string_view>;

// Whether `text` holds at least one of `words` (literally).
bool contains_any(std::string_view text, const Alternatives& words);

struct Span {
  std::size_t begin = 0;  // byte offsets
  std::size_t end = 0;
};

// Non-overlapping matches of `stages[0] .*? stages[1] .*? …` where every
// stage is a literal alternation and no match crosses a line feed. Linear in
// the text however many stage-0 words it holds: when the later stages cannot
// follow one start in a line, they cannot follow any later start either.
std::vector<Span> lazy_chain_matches(std::string_view text,
                                     const std::vector<Alternatives>& stages);

// Code points in text[0, byte).
std::size_t code_points_before(std::string_view text, std::size_t byte);

}  // namespace vellumor::engine::guardrails

namespace vellumor::engine::guardrails {

// End offsets of the words of `words` that start 0 to `max_chars` code points
// after byte `from`, without crossing a line feed; nearest first (at one
// start the first word that fits).
std::vector<std::size_t> starts_within(std::string_view text, std::size_t from, int max_chars,
                                       const Alternatives& words, std::size_t* word_end = nullptr);

// True when `name` (literal text) occurs, followed within `max_chars`
// characters of its line by one of `words`.
bool name_followed_by(std::string_view text, std::string_view name, int max_chars,
                      const Alternatives& words);

}  // namespace vellumor::engine::guardrails
