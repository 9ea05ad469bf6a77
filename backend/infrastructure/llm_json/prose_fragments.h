#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Tidying prose answers before chapter text is stored.
namespace vellumor::llm_json {

// Lines up to this many characters (code points) count as short fragments.
inline constexpr std::size_t kShortLineMaxChars = 52;

// Joins runs of short one-line sentences inside a paragraph into one line,
// glued with "，" (a closing "。", "！", "？" or "…" becomes "，"; after "，",
// "、", "；", "：" or "（" the pieces join directly). Dialogue and other
// hard-break lines (starting with 「 『 【 ※ " ' “ ‘ or "(\" / "(/") and lines
// longer than `short_line_max_chars` stay on their own lines. Paragraphs are
// separated by exactly one blank line; runs of "，" collapse to one; trailing
// blanks go. Blank input is returned unchanged.
std::string aggregate_inline_prose_fragments(std::string_view text,
                                             std::size_t short_line_max_chars = kShortLineMaxChars);

// strip_reasoning_artifacts, then aggregate_inline_prose_fragments.
std::string strip_and_aggregate_prose_fragments(
    std::string_view raw, std::size_t short_line_max_chars = kShortLineMaxChars);

}  // namespace vellumor::llm_json
