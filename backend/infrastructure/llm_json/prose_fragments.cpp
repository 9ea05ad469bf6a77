/*
 * Rebuilds prose line by line so that runs of short lines become one. Line endings are unified
 * first, the text is cut into paragraphs, each paragraph is glued on its own, and the results are
 * joined again before comma runs are collapsed over the whole. The steps share no state, but the
 * paragraphs are views into the normalized copy, which has to outlive them.
 */
#include "infrastructure/llm_json/prose_fragments.h"

#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"
#include "infrastructure/llm_json/utf8_cursor.h"

namespace vellumor::llm_json {
namespace {

constexpr std::string_view kComma = "，";

// Both "\r\n" and a lone "\r" become one "\n", so the later steps look for line feeds only:
// "a\r\n\r\nb" turns into "a\n\nb".
std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] == '\r') {
      out += '\n';
      if (pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
    } else {
      out += text[pos];
    }
  }
  return out;
}

// Pieces between runs of two or more line feeds.
std::vector<std::string_view> split_paragraphs(std::string_view text) {
  std::vector<std::string_view> paragraphs;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\n' && pos + 1 < text.size() && text[pos + 1] == '\n') {
      paragraphs.push_back(text.substr(start, pos - start));
      while (pos < text.size() && text[pos] == '\n') ++pos;
      start = pos;
    } else {
      ++pos;
    }
  }
  // The rest is pushed even when empty, as after a closing "\n\n"; the caller drops paragraphs
  // that come out empty.
  paragraphs.push_back(text.substr(start));
  return paragraphs;
}

// Byte offset of the last code point of non-empty `text`.
std::size_t last_char_offset(std::string_view text) {
  std::size_t pos = text.size() - 1;
  while (pos > 0 && text::is_continuation_byte(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

// Compares the very start of the line, so the line must be stripped already: an indented quote
// would not match.
bool is_hard_break(std::string_view line) {
  static constexpr std::string_view kOpeners[] = {"「", "『", "【", "※",   "\"",
                                                  "'",  "“",  "‘",  "(\\", "(/"};
  for (std::string_view opener : kOpeners) {
    if (line.starts_with(opener)) return true;
  }
  return false;
}

// Appends `right_line` to `left` with the gluing rule. Both come from
// stripped, non-empty lines, so neither needs stripping again; appending in
// place keeps a long run of short lines linear.
void glue_into(std::string& left, std::string_view right_line) {
  if (right_line.empty()) return;
  if (left.empty()) {
    left.assign(right_line);
    return;
  }
  const std::size_t last = last_char_offset(left);
  const std::string_view last_char = std::string_view(left).substr(last);
  if (last_char == "，" || last_char == "、" || last_char == "；" || last_char == "：" ||
      last_char == "（") {
    left.append(right_line);
    return;
  }
  // "他走了。" and "天黑了" give "他走了，天黑了". Any other last character stays and the comma follows it.
  if (last_char == "。" || last_char == "！" || last_char == "？" || last_char == "…") {
    left.erase(last);
  }
  left.append(kComma);
  left.append(right_line);
}

// Short lines wait in `buffer` until a blank, long or hard-break line flushes them as one piece;
// flushing before that line is stored keeps the order. A line of spaces also ends a run, though it
// is no paragraph break: "a\n \nb" gives "a\nb".
std::string aggregate_paragraph(std::string_view paragraph, std::size_t short_line_max_chars) {
  std::vector<std::string> pieces;
  std::vector<std::string> buffer;
  const auto flush = [&] {
    if (buffer.empty()) return;
    std::string joined;
    for (const std::string& line : buffer) glue_into(joined, line);
    pieces.push_back(std::move(joined));
    buffer.clear();
  };
  for (const std::string& raw_line : text::split(paragraph, "\n")) {
    std::string line = text::strip(raw_line);
    if (line.empty()) {
      flush();
    } else if (is_hard_break(line) || text::code_point_length(line) > short_line_max_chars) {
      flush();
      pieces.push_back(std::move(line));
    } else {
      buffer.push_back(std::move(line));
    }
  }
  flush();
  // The view points into the temporary made by join, so it is copied within the same expression.
  return std::string(utf8::strip_view(text::join(pieces, "\n")));
}

std::string collapse_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos, kComma.size()) == kComma) {
      out.append(kComma);
      while (text.substr(pos, kComma.size()) == kComma) pos += kComma.size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

}  // namespace

std::string aggregate_inline_prose_fragments(std::string_view text,
                                             std::size_t short_line_max_chars) {
  if (text::is_blank(text)) return std::string(text);
  const std::string normalized = normalize_line_breaks(text);
  std::vector<std::string> paragraphs;
  for (std::string_view paragraph : split_paragraphs(normalized)) {
    std::string tidied = aggregate_paragraph(paragraph, short_line_max_chars);
    if (!tidied.empty()) paragraphs.push_back(std::move(tidied));
  }
  // Collapsing comes after gluing because gluing can create runs: "a" and "，b" first give "a，，b".
  return std::string(utf8::rstrip_view(collapse_commas(text::join(paragraphs, "\n\n"))));
}

// Reasoning goes first: the analysis preface is recognised by its line feed, which gluing could
// remove.
std::string strip_and_aggregate_prose_fragments(std::string_view raw,
                                                std::size_t short_line_max_chars) {
  return aggregate_inline_prose_fragments(strip_reasoning_artifacts(raw), short_line_max_chars);
}

}  // namespace vellumor::llm_json
