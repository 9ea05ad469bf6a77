#include "infrastructure/llm_json/reasoning_cleanup.h"

#include <functional>
#include <optional>

#include "infrastructure/llm_json/utf8_cursor.h"

// Every removal is a forward search for an opening marker and then for the
// nearest closing marker after it. Once an opening marker has no closing one,
// no later opening marker can have one either, so the pass stops there.
// Markers matched in any letter case all start with a character that has no
// case ("[", "<", "*"), so their search jumps from one such character to the
// next and compares the rest ignoring ASCII case.
namespace vellumor::llm_json {
namespace {

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Finds a marker at or after `from`.
using MarkerFinder = std::function<std::optional<Span>(std::string_view text, std::size_t from)>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` holds `lower` (lower-case ASCII) at `pos`, ignoring case.
bool has_at_ignore_case(std::string_view text, std::size_t pos, std::string_view lower) {
  if (pos > text.size() || text.size() - pos < lower.size()) return false;
  for (std::size_t index = 0; index < lower.size(); ++index) {
    if (ascii_lower(text[pos + index]) != lower[index]) return false;
  }
  return true;
}

bool has_at(std::string_view text, std::size_t pos, std::string_view literal) {
  return pos <= text.size() && text.substr(pos, literal.size()) == literal;
}

// `literal` as written, or ignoring case (then `literal` is lower-case and
// starts with a character without case).
MarkerFinder literal_marker(std::string_view literal, bool ignore_case) {
  return [literal, ignore_case](std::string_view text, std::size_t from) -> std::optional<Span> {
    if (!ignore_case) {
      const std::size_t at = text.find(literal, from);
      if (at == std::string_view::npos) return std::nullopt;
      return Span{at, at + literal.size()};
    }
    for (std::size_t at = text.find(literal.front(), from); at != std::string_view::npos;
         at = text.find(literal.front(), at + 1)) {
      if (has_at_ignore_case(text, at, literal)) return Span{at, at + literal.size()};
    }
    return std::nullopt;
  };
}

// `head` followed by ">" or "|>": the two spellings of the think markers.
MarkerFinder think_marker(std::string_view head) {
  return [head](std::string_view text, std::size_t from) -> std::optional<Span> {
    for (std::size_t at = text.find(head, from); at != std::string_view::npos;
         at = text.find(head, at + 1)) {
      const std::size_t after = at + head.size();
      if (has_at(text, after, ">")) return Span{at, after + 1};
      if (has_at(text, after, "|>")) return Span{at, after + 2};
    }
    return std::nullopt;
  };
}

// "<!--", blanks, `word` (lower-case), blanks, "-->", any letter case.
MarkerFinder comment_marker(std::string_view word) {
  return [word](std::string_view text, std::size_t from) -> std::optional<Span> {
    for (std::size_t at = text.find("<!--", from); at != std::string_view::npos;
         at = text.find("<!--", at + 1)) {
      std::size_t pos = utf8::skip_spaces(text, at + 4);
      if (!has_at_ignore_case(text, pos, word)) continue;
      pos = utf8::skip_spaces(text, pos + word.size());
      if (has_at(text, pos, "-->")) return Span{at, pos + 3};
    }
    return std::nullopt;
  };
}

// "**end", at least one blank, "thinking**", any letter case.
std::optional<Span> end_thinking_marker(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find("**", from); at != std::string_view::npos;
       at = text.find("**", at + 1)) {
    if (!has_at_ignore_case(text, at, "**end")) continue;
    const std::size_t blanks = at + 5;
    const std::size_t pos = utf8::skip_spaces(text, blanks);
    if (pos > blanks && has_at_ignore_case(text, pos, "thinking**")) return Span{at, pos + 10};
  }
  return std::nullopt;
}

std::string remove_blocks(std::string text, const MarkerFinder& open, const MarkerFinder& close) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::optional<Span> opening = open(text, from);
    if (!opening) break;
    const std::optional<Span> closing = close(text, opening->end);
    if (!closing) break;
    out.append(text, from, opening->begin - from);
    from = closing->end;
  }
  if (from == 0) return text;
  out.append(text, from);
  return out;
}

std::string remove_analysis_preface(std::string text) {
  const bool has_preface =
      has_at(text, 0, "我来分析一下") || has_at(text, 0, "分析：") || has_at(text, 0, "分析:") ||
      (has_at_ignore_case(text, 0, "analysis") && (has_at(text, 8, ":") || has_at(text, 8, "：")));
  if (!has_preface) return text;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] != '\n') return text.substr(at + 1);
  }
  return text;
}

}  // namespace

std::string strip_reasoning_artifacts(std::string_view raw) {
  if (raw.empty()) return {};
  std::string text = remove_blocks(std::string(raw), literal_marker("<redacted_reasoning>", false),
                                   literal_marker("</redacted_reasoning>", false));
  text = remove_blocks(std::move(text), think_marker("<think"), think_marker("</think"));
  text = remove_blocks(std::move(text), literal_marker("<thinking>", false),
                       literal_marker("</thinking>", false));
  text = remove_blocks(std::move(text), literal_marker("[thinking]", true),
                       literal_marker("[/thinking]", true));
  text = remove_blocks(std::move(text), comment_marker("reason"), comment_marker("/reason"));
  text = remove_blocks(std::move(text), literal_marker("**thinking**", true), end_thinking_marker);
  return remove_analysis_preface(std::move(text));
}

}  // namespace vellumor::llm_json
