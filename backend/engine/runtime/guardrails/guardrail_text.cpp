/*
 * Supplies the text measures and proximity searches that guardrails build on. Positions are byte
 * offsets into UTF-8 text, while distances and lengths meant for readers are in code points, so
 * the functions decode character by character where a limit applies. Two kinds of search share the
 * Alternatives lists: lazy_chain_matches finds ordered stages within a line, and starts_within
 * looks for a word a few characters after a given place, with name_followed_by repeating it for
 * each occurrence of a name.
 */
#include "engine/runtime/guardrails/guardrail_text.h"

#include <algorithm>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::engine::guardrails {

// Leaves out the ASCII space and the newline; a tab or a full-width space still counts. "天 黑\n了"
// gives 3.
std::size_t compact_length(std::string_view text) {
  std::size_t length = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    char32_t code_point = text::decode_next(text, offset);
    if (code_point != U' ' && code_point != U'\n') ++length;
  }
  return length;
}

std::size_t count_occurrences(std::string_view text, std::string_view word) {
  // An empty word would not advance the search position below.
  if (word.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = text::find_text(text, word); at != std::string_view::npos;
       at = text::find_text(text, word, at + word.size())) {
    ++count;
  }
  return count;
}

bool contains(std::string_view text, std::string_view word) {
  return text::find_text(text, word) != std::string_view::npos;
}

std::size_t count_matches(const text::Regex& pattern, std::string_view text) {
  return pattern.count(text);
}

// The result has at least one piece, and a delimiter at either end leaves an empty piece there
// even with `collapse`. Cutting "a,,b" at commas gives "a", "", "b", or "a", "b" with `collapse`.
std::vector<std::string> cut_at(std::string_view text, std::u32string_view delimiters,
                                bool collapse) {
  std::vector<std::string> pieces;
  std::string current;
  bool in_run = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t start = offset;
    char32_t code_point = text::decode_next(text, offset);
    if (delimiters.find(code_point) != std::u32string_view::npos) {
      if (!(collapse && in_run)) pieces.push_back(std::move(current));
      // The string may just have been moved from; clearing gives it a known state again.
      current.clear();
      in_run = true;
    } else {
      current.append(text.substr(start, offset - start));
      in_run = false;
    }
  }
  pieces.push_back(std::move(current));
  return pieces;
}

std::vector<std::string> paragraphs(std::string_view text) {
  std::vector<std::string> result;
  for (const auto& piece : text::split(text, "\n\n")) {
    std::string stripped = text::strip(piece);
    // Dropping blank pieces makes longer runs of newlines act as one paragraph break.
    if (!stripped.empty()) result.push_back(std::move(stripped));
  }
  return result;
}

namespace {

// The first occurrence at or after `from` and before `limit` of any
// alternative; on equal positions the one written first.
bool find_first(std::string_view text, const Alternatives& alternatives, std::size_t from,
                std::size_t limit, Span& found) {
  std::size_t best = std::string_view::npos;
  std::size_t best_end = 0;
  for (auto word : alternatives) {
    // Cutting the text at `limit` forces the whole match to end by there, and keeping the start at
    // 0 leaves the offsets valid for the full text.
    std::size_t at = text::find_text(text.substr(0, limit), word, from);
    if (at == std::string_view::npos) continue;
    if (at < best) {
      best = at;
      best_end = at + word.size();
    }
  }
  if (best == std::string_view::npos) return false;
  found = {best, best_end};
  return true;
}

}  // namespace

// Needs at least one stage and non-empty words, as stages[0] is read unchecked and the search
// advances by the length of its matches. Each stage takes its earliest hit after the previous one:
// stages 甲 then 乙 on 甲x甲乙 give one match, bytes 0 to 10.
std::vector<Span> lazy_chain_matches(std::string_view text,
                                     const std::vector<Alternatives>& stages) {
  std::vector<Span> matches;
  std::size_t line_start = 0;
  // With <=, an empty text still gets one pass; the last line sets line_start to size + 1, which
  // ends the loop.
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::size_t from = line_start;
    while (true) {
      Span first;
      if (!find_first(text, stages[0], from, line_end, first)) break;
      std::size_t cursor = first.end;
      bool complete = true;
      for (std::size_t stage = 1; stage < stages.size(); ++stage) {
        Span next;
        if (!find_first(text, stages[stage], cursor, line_end, next)) {
          complete = false;
          break;
        }
        cursor = next.end;
      }
      if (!complete) break;  // no later start in this line can complete either
      matches.push_back({first.begin, cursor});
      from = cursor;
    }
    line_start = line_end + 1;
  }
  return matches;
}

std::size_t code_points_before(std::string_view text, std::size_t byte) {
  return text::code_point_length(text.substr(0, byte));
}

}  // namespace vellumor::engine::guardrails

namespace vellumor::engine::guardrails {

// Tests max_chars + 1 start positions, from 0 to max_chars characters after `from`, which must lie
// on a character boundary. The limit applies to a word's start, so its end may lie beyond.
// `word_end` receives the last end found and is left untouched if there is none.
std::vector<std::size_t> starts_within(std::string_view text, std::size_t from, int max_chars,
                                       const Alternatives& words, std::size_t* word_end) {
  std::vector<std::size_t> ends;
  std::size_t at = from;
  for (int skipped = 0; skipped <= max_chars && at <= text.size(); ++skipped) {
    for (auto word : words) {
      if (!word.empty() && text.substr(at, word.size()) == word) {
        ends.push_back(at + word.size());
        // One end per position, for the first listed word that fits, even if a longer one follows.
        break;
      }
    }
    // A newline ends the search, which keeps matches from starting on a later line.
    if (at >= text.size() || text[at] == '\n') break;
    text::decode_next(text, at);
  }
  if (word_end != nullptr && !ends.empty()) *word_end = ends.back();
  return ends;
}

bool name_followed_by(std::string_view text, std::string_view name, int max_chars,
                      const Alternatives& words) {
  if (name.empty()) return false;
  for (std::size_t at = text::find_text(text, name); at != std::string_view::npos;
       at = text::find_text(text, name, at + 1)) {
    if (!starts_within(text, at + name.size(), max_chars, words).empty()) return true;
  }
  return false;
}

// An empty list gives false, but an empty word in the list would match each text.
bool contains_any(std::string_view text, const Alternatives& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
    return text.find(word) != std::string_view::npos;
  });
}

}  // namespace vellumor::engine::guardrails
