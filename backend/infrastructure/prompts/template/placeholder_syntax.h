#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The lexical pieces shared by brace preparation, the fallback renderer and
// variable extraction. All positions are byte offsets into UTF-8 text.
//
// - blanks: white space as `str.isspace` knows it (Unicode White_Space plus
//   the ASCII separators), so a full-width blank counts too;
// - identifier: an ASCII letter or "_", then ASCII letters, digits or "_";
// - path: an identifier, then any number of ".identifier" or "[n]" selectors,
//   n a whole number that may be negative.
namespace vellumor::infrastructure::prompts::syntax {

// Byte length of the blank that starts at `pos`, or 0 when none does.
std::size_t blank_length(std::string_view text, std::size_t pos);

// First position at or after `pos` that does not start a blank.
std::size_t skip_blanks(std::string_view text, std::size_t pos);

// `text` without leading and trailing blanks.
std::string_view trim_blanks(std::string_view text);

bool is_identifier_start(char c);
bool is_identifier_char(char c);

// End of the identifier / path that starts at `pos`; `pos` when none starts there.
std::size_t scan_identifier(std::string_view text, std::size_t pos);
std::size_t scan_path(std::string_view text, std::size_t pos);

struct PlaceholderMatch {
  std::size_t end = 0;    // one past the closing brace(s)
  std::string_view name;  // the identifier, path or expression, trimmed
};

// A single-brace placeholder `{name}` whose `{` sits at `pos`: the brace is
// neither preceded nor followed by another `{`, is not a statement or comment
// tag (`{%`, `{#`, blanks allowed before the mark), blanks may surround the
// name, and the closing `}` is not followed by another `}`. With `allow_path`
// the name may be a path, otherwise it is an identifier.
std::optional<PlaceholderMatch> match_single_brace(std::string_view text, std::size_t pos,
                                                   bool allow_path);

// `{{ path }}` at `pos`, blanks optional. With `allow_filters`, a `|` and any
// brace-free text may follow the path before the closing braces.
std::optional<PlaceholderMatch> match_double_brace_path(std::string_view text, std::size_t pos,
                                                        bool allow_filters);

// `{{ expression }}` at `pos`: the expression starts with an ASCII letter or
// "_" and runs, without any brace, to the first `}}`.
std::optional<PlaceholderMatch> match_double_brace_expression(std::string_view text,
                                                              std::size_t pos);

}  // namespace vellumor::infrastructure::prompts::syntax
