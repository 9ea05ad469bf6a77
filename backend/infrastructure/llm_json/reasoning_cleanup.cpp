#include "infrastructure/llm_json/reasoning_cleanup.h"

#include <functional>
#include <optional>

#include "common/text/unicode.h"
#include "infrastructure/llm_json/utf8_cursor.h"

// Every removal is a forward search for an opening marker and then for the
// nearest closing marker after it. Once an opening marker has no closing one,
// no later opening marker can have one either, so the pass stops there. The
// searches for case-insensitive markers run over an ASCII-lower-cased copy,
// whose byte positions equal the original's.
namespace vellumor::llm_json {
namespace {

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Finds a marker at or after `from` in `text` (original and lower-cased).
using MarkerFinder =
    std::function<std::optional<Span>(std::string_view text, std::string_view lower, std::size_t from)>;

std::string ascii_lower_copy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const utf8::CodePoint cp = utf8::decode_at(text, pos);
    if (!text::is_space(cp.value)) break;
    pos += cp.length;
  }
  return pos;
}

bool has_at(std::string_view text, std::size_t pos, std::string_view literal) {
  return text.substr(pos, literal.size()) == literal;
}

MarkerFinder literal_marker(std::string_view literal, bool ignore_case) {
  return [literal, ignore_case](std::string_view text, std::string_view lower,
                                std::size_t from) -> std::optional<Span> {
    const std::size_t at = (ignore_case ? lower : text).find(literal, from);
    if (at == std::string_view::npos) return std::nullopt;
    return Span{at, at + literal.size()};
  };
}

// `head` followed by ">" or "|>": the two spellings of the think markers.
MarkerFinder think_marker(std::string_view head) {
  return [head](std::string_view text, std::string_view, std::size_t from) -> std::optional<Span> {
    for (std::size_t at = text.find(head, from); at != std::string_view::npos;
         at = text.find(head, at + 1)) {
      const std::size_t after = at + head.size();
      if (has_at(text, after, ">")) return Span{at, after + 1};
      if (has_at(text, after, "|>")) return Span{at, after + 2};
    }
    return std::nullopt;
  };
}

// "<!--", blanks, `word`, blanks, "-->", any letter case.
MarkerFinder comment_marker(std::string_view word) {
  return [word](std::string_view, std::string_view lower, std::size_t from) -> std::optional<Span> {
    for (std::size_t at = lower.find("<!--", from); at != std::string_view::npos;
         at = lower.find("<!--", at + 1)) {
      std::size_t pos = skip_spaces(lower, at + 4);
      if (!has_at(lower, pos, word)) continue;
      pos = skip_spaces(lower, pos + word.size());
      if (has_at(lower, pos, "-->")) return Span{at, pos + 3};
    }
    return std::nullopt;
  };
}

// "**end", at least one blank, "thinking**", any letter case.
std::optional<Span> end_thinking_marker(std::string_view, std::string_view lower, std::size_t from) {
  for (std::size_t at = lower.find("**end", from); at != std::string_view::npos;
       at = lower.find("**end", at + 1)) {
    const std::size_t blanks = at + 5;
    const std::size_t pos = skip_spaces(lower, blanks);
    if (pos > blanks && has_at(lower, pos, "thinking**")) return Span{at, pos + 10};
  }
  return std::nullopt;
}

std::string remove_blocks(std::string_view text, const MarkerFinder& open, const MarkerFinder& close,
                          bool needs_lower) {
  const std::string lower = needs_lower ? ascii_lower_copy(text) : std::string();
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::optional<Span> opening = open(text, lower, from);
    if (!opening) break;
    const std::optional<Span> closing = close(text, lower, opening->end);
    if (!closing) break;
    out.append(text.substr(from, opening->begin - from));
    from = closing->end;
  }
  if (from == 0) return std::string(text);
  out.append(text.substr(from));
  return out;
}

std::string remove_analysis_preface(const std::string& text) {
  const bool has_preface = has_at(text, 0, "我来分析一下") || has_at(text, 0, "分析：") ||
                           has_at(text, 0, "分析:") ||
                           (text.size() >= 8 && ascii_lower_copy(text.substr(0, 8)) == "analysis" &&
                            (has_at(text, 8, ":") || has_at(text, 8, "：")));
  if (!has_preface) return text;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] != '\n') return text.substr(at + 1);
  }
  return text;
}

}  // namespace

std::string strip_reasoning_artifacts(std::string_view raw) {
  if (raw.empty()) return {};
  std::string text = remove_blocks(raw, literal_marker("<redacted_reasoning>", false),
                                   literal_marker("</redacted_reasoning>", false), false);
  text = remove_blocks(text, think_marker("<think"), think_marker("</think"), false);
  text = remove_blocks(text, literal_marker("<thinking>", false), literal_marker("</thinking>", false),
                       false);
  text = remove_blocks(text, literal_marker("[thinking]", true), literal_marker("[/thinking]", true), true);
  text = remove_blocks(text, comment_marker("reason"), comment_marker("/reason"), true);
  text = remove_blocks(text, literal_marker("**thinking**", true), end_thinking_marker, true);
  return remove_analysis_preface(text);
}

}  // namespace vellumor::llm_json
