/*
 * Rewrites stored prompt text so that placeholders become template expressions while JSON braces
 * stay literal. The main path swaps each placeholder for a numbered mark, collapses the doubled
 * braces that are left, then puts the expressions back; this order keeps the collapse from
 * touching the braces of real expressions. The two other entry points are independent single
 * passes: one converts single-brace names, the other wraps non-expression blocks in raw marks. All
 * of them scan left to right, copying unmatched text through.
 */
#include "infrastructure/prompts/template/brace_preparation.h"

#include <vector>

#include "infrastructure/prompts/template/placeholder_syntax.h"
#include "infrastructure/prompts/template/template_error.h"

namespace vellumor::infrastructure::prompts {

namespace {

// Marks contain no braces, so neither the single-brace pass nor the collapse can alter them. Index
// 3 gives "__VELLUMOR_VAR_3__".
constexpr std::string_view kMarkPrefix = "__VELLUMOR_VAR_";
constexpr std::string_view kMarkSuffix = "__";

std::string mark(std::size_t index) {
  std::string text(kMarkPrefix);
  text += std::to_string(index);
  text += kMarkSuffix;
  return text;
}

std::string expression_text(const std::string& expression) { return "{{ " + expression + " }}"; }

// Python-style `str.replace`: every non-overlapping occurrence, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty, or the position would never advance. Replacement text is not
  // searched again, so replacing "}}" by "}" turns "}}}}" into "}}" and not "}".
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// Replaces each mark in one pass. Valid only while every mark in `text` is one
// this preparation made: each then occurs once and no remembered expression
// holds a later mark, which is what sequential replacement would also give.
std::string restore_marks_single_pass(std::string_view text,
                                      const std::vector<std::string>& expressions) {
  std::string out;
  // Six is the number of bytes expression_text adds around an expression.
  out.reserve(text.size() + expressions.size() * 6);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(kMarkPrefix, pos);
    if (hit == std::string_view::npos) break;
    std::size_t digits_end = hit + kMarkPrefix.size();
    std::size_t index = 0;
    while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') {
      index = index * 10 + static_cast<std::size_t>(text[digits_end] - '0');
      ++digits_end;
    }
    // A mark counts only with at least one digit, the closing suffix and an index that was handed
    // out. Otherwise one byte is copied and the search resumes right behind it, so a genuine mark
    // further on is still found.
    if (digits_end == hit + kMarkPrefix.size() || text.compare(digits_end, 2, kMarkSuffix) != 0 ||
        index >= expressions.size()) {
      out.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
      continue;
    }
    out.append(text, pos, hit - pos);
    out += expression_text(expressions[index]);
    pos = digits_end + kMarkSuffix.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace

// With `{{"title": "{title}"}} {{ style }}`, the first pass makes `{{ style }}` mark 0 and the
// second makes `{title}` mark 1. Collapsing then gives `{"title": "__VELLUMOR_VAR_1__"}
// __VELLUMOR_VAR_0__`, and restoring gives `{"title": "{{ title }}"} {{ style }}`.
std::string prepare_template(std::string_view text, std::size_t max_output_bytes) {
  if (text.empty()) return {};
  std::vector<std::string> expressions;

  // Protect `{{ expression }}`.
  std::string protected_expressions;
  protected_expressions.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find("{{", pos);
    if (hit == std::string_view::npos) break;
    if (auto match = syntax::match_double_brace_expression(text, hit)) {
      protected_expressions.append(text, pos, hit - pos);
      // The mark is built before the expression is stored, so its number equals the index the
      // expression is about to get.
      protected_expressions += mark(expressions.size());
      expressions.emplace_back(match->name);
      pos = match->end;
    } else {
      // Moves on by one byte, not two, so that in "{{{" the overlapping second pair is tried as
      // well.
      protected_expressions.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
    }
  }
  protected_expressions.append(text, pos);

  // Protect `{name}`.
  const std::string_view stage = protected_expressions;
  std::string protected_names;
  protected_names.reserve(stage.size());
  pos = 0;
  for (;;) {
    const std::size_t hit = stage.find('{', pos);
    if (hit == std::string_view::npos) break;
    if (auto match = syntax::match_single_brace(stage, hit, /*allow_path=*/false)) {
      protected_names.append(stage, pos, hit - pos);
      // Numbering continues from the first pass; both passes share one list, so a mark identifies
      // its expression whichever form it came from.
      protected_names += mark(expressions.size());
      expressions.emplace_back(match->name);
      pos = match->end;
    } else {
      protected_names.append(stage, pos, hit + 1 - pos);
      pos = hit + 1;
    }
  }
  protected_names.append(stage, pos);

  // Collapse escaped braces.
  std::string collapsed = replace_all(replace_all(protected_names, "{{", "{"), "}}", "}");

  // Tests the original text, since the collapsed one contains the marks made above. Without the
  // prefix in the input, each mark found is one of ours and the single pass is enough.
  if (text.find(kMarkPrefix) == std::string_view::npos) {
    return restore_marks_single_pass(collapsed, expressions);
  }
  // The author's text spells marks itself: replace them one after another,
  // exactly as written order dictates, and stop a text that would balloon.
  for (std::size_t index = 0; index < expressions.size(); ++index) {
    collapsed = replace_all(collapsed, mark(index), expression_text(expressions[index]));
    // Checked after each replacement, because a mark the author repeats many times is replaced at
    // every occurrence and the result feeds the next round.
    if (collapsed.size() > max_output_bytes) {
      throw TemplateError("template text grows past the output limit while being prepared");
    }
  }
  return collapsed;
}

// Needs no marks: the output is built separately and never rescanned, so the doubled braces
// written here cannot match again. Unlike prepare_template, it does not collapse doubled braces.
std::string _legacy_to_jinja2(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find('{', pos);
    if (hit == std::string_view::npos) break;
    if (auto match = syntax::match_single_brace(text, hit, /*allow_path=*/false)) {
      out.append(text, pos, hit - pos);
      out += "{{ ";
      out += match->name;
      out += " }}";
      pos = match->end;
    } else {
      out.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
    }
  }
  out.append(text, pos);
  return out;
}

std::string _escape_json_blocks(std::string_view text) {
  constexpr std::string_view kRawOpen = "{% raw %}";
  constexpr std::string_view kRawClose = "{% endraw %}";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Counts of raw marks in the stored text before `pos`, kept as we go.
  std::size_t opens = 0;
  std::size_t closes = 0;
  std::size_t counted_to = 0;
  // Adds the raw marks between the last counted position and `end`, so earlier text is not counted
  // twice. A mark cannot straddle `end`, which is the start of a "{{": the only "{" in a mark is
  // its first byte.
  auto count_until = [&](std::size_t end) {
    for (std::size_t at = text.find(kRawOpen, counted_to); at != std::string_view::npos && at < end;
         at = text.find(kRawOpen, at + 1)) {
      if (at + kRawOpen.size() <= end) ++opens;
    }
    for (std::size_t at = text.find(kRawClose, counted_to);
         at != std::string_view::npos && at < end; at = text.find(kRawClose, at + 1)) {
      if (at + kRawClose.size() <= end) ++closes;
    }
    counted_to = end;
  };
  for (;;) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    // The nearest "}}" ends the block, so `{{"a": {{1}}}}` is wrapped up to the first "}}" and the
    // last two braces are copied as plain text. An unclosed "{{" ends the loop and the rest is
    // copied as it stands.
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    count_until(open);
    const std::size_t first = syntax::skip_blanks(text, open + 2);
    // For a block holding only blanks, `first` reaches `close`, so it counts as a non-expression;
    // the comparison also keeps the index inside the text.
    const bool is_expression = first < close && syntax::is_identifier_start(text[first]);
    out.append(text, pos, open - pos);
    // A block already inside a raw section is left alone, since a second pair of marks would end
    // that section early.
    if (is_expression || opens > closes) {
      out.append(text, open, close + 2 - open);
    } else {
      out += kRawOpen;
      out.append(text, open, close + 2 - open);
      out += kRawClose;
    }
    pos = close + 2;
  }
  out.append(text, pos);
  return out;
}

}  // namespace vellumor::infrastructure::prompts
