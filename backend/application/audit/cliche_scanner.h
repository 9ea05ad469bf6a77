#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/audit/cliche_table.h"

// Finds machine-sounding stock phrasing in Chinese prose by the cliche table.
namespace vellumor::application::audit {

// One match of a table row. Offsets count code points from 0.
struct ClicheHit {
  std::string pattern;               // the row's name (not its expression)
  std::string text;                  // the matched text
  int start = 0;                     // first matched code point
  int end = 0;                       // just behind the last matched code point
  std::string severity = "warning";  // "critical", "warning" or "info"
  std::string category;
  std::string replacement_hint;
};

// Categories with their hits or counts, in the order of their first hit.
using HitsByCategory = std::vector<std::pair<std::string, std::vector<ClicheHit>>>;
using CategoryCounts = std::vector<std::pair<std::string, int>>;

struct CompiledClicheTable;

// Read-only after construction; one scanner may serve several threads. The
// table is compiled once per process and shared by every scanner.
class ClicheScanner {
 public:
  // With `use_enhanced` all 51 rows in table order; without it only the
  // expressions and names of the first ten rows, each "warning" with an empty
  // category and hint.
  explicit ClicheScanner(bool use_enhanced = true);
  // The enhanced table followed by rows that come from data (approved learned
  // patterns): each search of these is bounded, a row that does not compile
  // is left out with a warning, and a row whose search runs past its bounds
  // finds nothing in that text.
  explicit ClicheScanner(const std::vector<ClichePatternRow>& learned_rows);

  // Every hit, ordered by start; hits with the same start keep table order,
  // then match order. Rows overlap and every hit is reported. Never throws
  // on any text.
  std::vector<ClicheHit> scan_cliches(std::string_view text) const;
  HitsByCategory scan_by_category(std::string_view text) const;
  int get_critical_count(std::string_view text) const;
  CategoryCounts get_category_stats(std::string_view text) const;

  // Number of compiled rows.
  std::size_t row_count() const;

 private:
  std::shared_ptr<const CompiledClicheTable> table_;
};

}  // namespace vellumor::application::audit
