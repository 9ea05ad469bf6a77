#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Regular expressions over UTF-8 text with Unicode classes (\s, \w and [^…]
// match code points, not bytes), lookaround and lazy quantifiers; compiled
// once (JIT when available) and safe to share between threads. Every search
// throws std::runtime_error when the matcher itself fails (a resource limit
// of the regex library): such a failure is never reported as "no match".
namespace vellumor::text {

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  // Captured groups, index 0 the whole match; nullopt for a group that did
  // not take part in the match.
  std::vector<std::optional<std::string>> groups;

  const std::string& group(std::size_t index) const;  // "" when absent
};

// Where a match lies, without its groups (byte offsets).
struct RegexSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Bounds on the work of one search, for patterns that come from data (an
// author's rule, a learned pattern) rather than from our own code: a pattern
// that backtracks without end fails its search with std::runtime_error
// instead of holding a thread. Zero keeps the library's default.
struct RegexLimits {
  std::uint32_t match_limit = 0;  // calls of the internal match function per search
  // Nesting of backtracking frames per search. The compiled (JIT) form keeps
  // its frames on its own bounded stack and is held by `match_limit` alone.
  std::uint32_t depth_limit = 0;
};

class Regex {
 public:
  // Throws std::invalid_argument with the compiler's message when `pattern`
  // does not compile.
  explicit Regex(std::string_view pattern, bool case_insensitive = false, bool multiline = false);
  // The same, with every search bounded by `limits`.
  Regex(std::string_view pattern, const RegexLimits& limits, bool case_insensitive = false,
        bool multiline = false);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // The first match at or after byte `from`, or nullopt.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t from = 0) const;

  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // The same matches as find_all, where only their places are needed (no
  // copies of the captured text).
  std::vector<RegexSpan> find_spans(std::string_view subject) const;
  std::size_t count(std::string_view subject) const;

  bool matches_anywhere(std::string_view subject) const;

  // Replaces every match by `replacement` taken literally.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumor::text
