/*
 * Finds stock phrases in a text by running a table of compiled patterns over it and reporting each
 * match with code-point positions. A scanner holds one immutable table: the shared enhanced one,
 * the shared plain one derived from it, or its own copy extended by learned rows. scan_cliches
 * does the work, row by row through row_spans, and sorts the hits; the category and count methods
 * are built on its result. Learned rows are treated as fallible, so one that does not compile or
 * exceeds its match limits is logged and skipped.
 */
#include "application/audit/cliche_scanner.h"

#include <algorithm>
#include <stdexcept>

#include "application/audit/audit_log.h"
#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::audit {

namespace {

// Patterns from data (learned rows) may backtrack badly: bound each search.
constexpr text::RegexLimits kLearnedRowLimits{/*match_limit=*/1000000, /*depth_limit=*/100000};

// The dot must stop at a line feed and nothing else, whatever newline
// convention the regex library was built with.
std::string with_lf_newline(const std::string& expression) { return "(*LF)" + expression; }

// A row ending in a lazy run and a class of plain characters, where nothing
// before the run can cross a line ("嘴角(…).*?[笑弧]"), can only match up to
// one of those characters on the same line. Searching a line only up to its
// last such character gives the same matches, and keeps a long line full of
// the row's head and without its end from costing a scan to the line's end
// per head. Answers the class's characters, or nothing for any other row.
std::vector<std::string> lazy_end_characters(std::string_view expression) {
  constexpr std::string_view kLazyRun = ".*?[";
  const std::size_t run = expression.find(kLazyRun);
  if (run == std::string_view::npos || expression.back() != ']') return {};
  // A dot, a class or an escape before the run disqualifies the row, since a class such as [^a] or
  // an escape such as \s could match a line feed.
  if (expression.substr(0, run).find_first_of(".[\\") != std::string_view::npos) return {};
  const std::string_view chars =
      expression.substr(run + kLazyRun.size(), expression.size() - run - kLazyRun.size() - 1);
  // These characters would make the class more than a plain list: ^ can negate it, - can form a
  // range, a backslash escapes, and a bracket means that the last ] does not close the class
  // opened after the run.
  if (chars.empty() || chars.find_first_of("^-\\[]") != std::string_view::npos) return {};
  std::vector<std::string> out;
  for (std::size_t at = 0; at < chars.size();) {
    char32_t code_point = 0;
    // For "[笑弧]" this yields two strings of three bytes each. The minimum of 1 keeps the loop
    // moving if decoding reports no length.
    const std::size_t length = std::max<std::size_t>(1, text::decode_at(chars, at, code_point));
    out.emplace_back(chars.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace

struct CompiledClicheRow {
  std::shared_ptr<const text::Regex> regex;
  ClichePatternRow row;
  std::vector<std::string> lazy_end;  // see lazy_end_characters
  // True only for learned rows. It selects the branch of row_spans that tolerates a search
  // failure.
  bool from_data = false;
};

struct CompiledClicheTable {
  std::vector<CompiledClicheRow> rows;
};

namespace {

CompiledClicheRow compile_table_row(const ClichePatternRow& row) {
  return CompiledClicheRow{std::make_shared<const text::Regex>(with_lf_newline(row.expression)),
                           row, lazy_end_characters(row.expression), false};
}

// Compiled once on first use and then shared. The static's initialisation is thread-safe and the
// table is const, so scanners can read it without a lock.
std::shared_ptr<const CompiledClicheTable> enhanced_table() {
  static const std::shared_ptr<const CompiledClicheTable> table = [] {
    auto compiled = std::make_shared<CompiledClicheTable>();
    for (const auto& row : ai_cliche_patterns_enhanced())
      compiled->rows.push_back(compile_table_row(row));
    return compiled;
  }();
  return table;
}

// Takes the first kPlainTableRows rows of the enhanced table, which must hold at least that many.
// The copies share the compiled expressions, and only the severity, category and hint differ. As
// each row becomes a "warning", a plain scanner has a critical count of 0.
std::shared_ptr<const CompiledClicheTable> plain_table() {
  static const std::shared_ptr<const CompiledClicheTable> table = [] {
    auto compiled = std::make_shared<CompiledClicheTable>();
    const auto& enhanced = enhanced_table()->rows;
    for (std::size_t index = 0; index < kPlainTableRows; ++index) {
      CompiledClicheRow row = enhanced[index];
      row.row.severity = "warning";
      row.row.category.clear();
      row.row.hint.clear();
      compiled->rows.push_back(std::move(row));
    }
    return compiled;
  }();
  return table;
}

// Byte offsets to code-point offsets, for offsets that never go backwards.
class CodePointCursor {
 public:
  explicit CodePointCursor(std::string_view text) : text_(text) {}
  int at(std::size_t byte) {
    // Counts the bytes that start a character and skips UTF-8 continuation bytes (10xxxxxx). In
    // "嘴角a", byte 6 gives 2 and byte 7 gives 3. Resuming from the last position keeps the cost to
    // one pass over the text.
    for (; byte_ < byte && byte_ < text_.size(); ++byte_) {
      if ((static_cast<unsigned char>(text_[byte_]) & 0xC0) != 0x80) ++code_points_;
    }
    return code_points_;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  int code_points_ = 0;
};

// Searches line by line, each line cut after its last possible end character. In "嘴角勾起一抹笑意" the 笑
// begins at byte 18 and is 3 bytes long, so the cut is 21 and 意 is left out. A cut of 0 means that
// the line has no end character and needs no search.
std::vector<text::RegexSpan> lazy_row_spans(const CompiledClicheRow& row, std::string_view text) {
  std::vector<text::RegexSpan> spans;
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t line_end = text.find('\n', line);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view body = text.substr(line, line_end - line);
    std::size_t cut = 0;
    for (const auto& end : row.lazy_end) {
      const std::size_t found = body.rfind(end);
      if (found != std::string_view::npos) cut = std::max(cut, line + found + end.size());
    }
    if (cut > 0) {
      // The region starts at the beginning of the text, not of the line, so match offsets are
      // valid for the whole text without conversion.
      const std::string_view region = text.substr(0, cut);
      std::size_t from = line;
      while (const auto match = row.regex->search(region, from)) {
        spans.push_back({match->begin, match->end});
        // Stepping one byte past an empty match keeps the loop from finding it again at the same
        // place.
        from = match->end > match->begin ? match->end : match->end + 1;
      }
    }
    line = line_end + 1;
  }
  return spans;
}

std::vector<text::RegexSpan> row_spans(const CompiledClicheRow& row, std::string_view text) {
  if (!row.lazy_end.empty()) return lazy_row_spans(row, text);
  // Built-in rows run without a catch, so a search error in one of them reaches the caller.
  if (!row.from_data) return row.regex->find_spans(text);
  try {
    return row.regex->find_spans(text);
  } catch (const std::runtime_error& error) {
    VLOG_WARN(audit_log(), "ClicheScanner: 学习模式 '{}' 超出匹配限制，本次跳过: {}", row.row.name,
              error.what());
    // The whole row is given up for this text, including matches found before the limit was hit.
    // The other rows still run.
    return {};
  }
}

}  // namespace

ClicheScanner::ClicheScanner(bool use_enhanced)
    : table_(use_enhanced ? enhanced_table() : plain_table()) {}

ClicheScanner::ClicheScanner(const std::vector<ClichePatternRow>& learned_rows) {
  // Copies the table, so the shared one stays unchanged while the built-in expressions themselves
  // are shared. Learned rows follow the built-in ones.
  auto compiled = std::make_shared<CompiledClicheTable>(*enhanced_table());
  for (const auto& row : learned_rows) {
    try {
      // The empty lazy_end sends a learned row through the ordinary search, and the true flag
      // marks it as data so that a breach of its limits is caught.
      compiled->rows.push_back(CompiledClicheRow{
          std::make_shared<const text::Regex>(with_lf_newline(row.expression), kLearnedRowLimits),
          row,
          {},
          true});
    } catch (const std::invalid_argument& error) {
      VLOG_WARN(audit_log(), "ClicheScanner: 学习模式 '{}' 无法编译，已跳过: {}", row.name,
                error.what());
    }
  }
  table_ = std::move(compiled);
}

std::vector<ClicheHit> ClicheScanner::scan_cliches(std::string_view text) const {
  std::vector<ClicheHit> hits;
  for (const auto& row : table_->rows) {
    // Spans ascend within one row, but the next row starts again near the beginning, so each row
    // needs a fresh cursor.
    CodePointCursor cursor(text);
    for (const auto& span : row_spans(row, text)) {
      ClicheHit hit;
      hit.pattern = row.row.name;
      hit.text = std::string(text.substr(span.begin, span.end - span.begin));
      hit.start = cursor.at(span.begin);
      hit.end = cursor.at(span.end);
      hit.severity = row.row.severity;
      hit.category = row.row.category;
      hit.replacement_hint = row.row.hint;
      hits.push_back(std::move(hit));
    }
  }
  // The hits arrive grouped by row. A stable sort by start keeps table order between hits at the
  // same position; overlapping hits from different rows are all kept.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ClicheHit& a, const ClicheHit& b) { return a.start < b.start; });
  return hits;
}

// Categories appear in the order of their first hit in the text, and the hits inside each keep
// their order by position. With the plain table, whose categories are empty, all hits fall under
// one empty name.
HitsByCategory ClicheScanner::scan_by_category(std::string_view text) const {
  HitsByCategory out;
  for (auto& hit : scan_cliches(text)) {
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const auto& entry) { return entry.first == hit.category; });
    if (found == out.end()) found = out.insert(out.end(), {hit.category, {}});
    found->second.push_back(std::move(hit));
  }
  return out;
}

int ClicheScanner::get_critical_count(std::string_view text) const {
  const auto hits = scan_cliches(text);
  return static_cast<int>(std::count_if(
      hits.begin(), hits.end(), [](const ClicheHit& hit) { return hit.severity == "critical"; }));
}

// Only categories with at least one hit are listed, so a missing category means zero.
CategoryCounts ClicheScanner::get_category_stats(std::string_view text) const {
  CategoryCounts out;
  for (const auto& [category, hits] : scan_by_category(text))
    out.emplace_back(category, static_cast<int>(hits.size()));
  return out;
}

// Learned rows that failed to compile are not in the table and so are not counted.
std::size_t ClicheScanner::row_count() const { return table_->rows.size(); }

}  // namespace vellumor::application::audit
