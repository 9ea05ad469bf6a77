/*
 * Runs a changeable set of regular expressions over pieces of text and reports the hits at
 * code-point positions. Patterns are stored first and compiled by `build_locked`: `add_pattern`
 * only marks the set stale, so the next scan builds it, while a table load builds at once. Scans
 * read the compiled list, whose entries point into the stored patterns, so both lists may change
 * only under the exclusive lock. `should_interrupt` holds no state and judges just the list of
 * results it is given.
 */
#include "application/chapter_craft/rules/stream_ac_scanner.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "application/chapter_craft/rules/rules_log.h"
#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

// Bounds for patterns that come from data (rules added at run time, the
// installed table): generous for any phrase pattern over a chapter, small
// enough that a pattern that backtracks without end fails in milliseconds.
constexpr text::RegexLimits kDataPatternLimits{/*match_limit=*/1000000, /*depth_limit=*/100000};

// Table rows compiled once per process, by expression; nullptr for an
// expression that does not compile (the build then reports it).
std::shared_ptr<const text::Regex> shared_table_regex(const std::string& expression) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const text::Regex>> compiled;  // guarded by mu
  std::lock_guard lock(mu);
  auto found = compiled.find(expression);
  if (found != compiled.end()) return found->second;
  std::shared_ptr<const text::Regex> regex;
  try {
    regex = std::make_shared<const text::Regex>(expression, kDataPatternLimits);
  } catch (const std::invalid_argument&) {
    // Left to the build, which compiles it again and logs the error.
  }
  // A failed compile is stored too, as a null pointer, so later loads of the same expression skip
  // the attempt here; each build then tries it again because `precompiled` is null.
  compiled.emplace(expression, regex);
  return regex;
}

}  // namespace

struct StreamACScanner::Pattern {
  std::string name;
  std::string expression;
  std::string severity;
  std::string category;
  std::string action;
  std::shared_ptr<const text::Regex> precompiled;  // table rows; nullptr for the others
};

struct StreamACScanner::Compiled {
  std::shared_ptr<const text::Regex> regex;
  const Pattern* pattern;  // into patterns_, valid until the next change (which clears compiled_)
};

StreamACScanner::StreamACScanner() = default;
StreamACScanner::~StreamACScanner() = default;

void StreamACScanner::add_pattern(const std::string& name, const std::string& pattern,
                                  const std::string& severity, const std::string& category,
                                  const std::string& action) {
  std::unique_lock lock(mu_);
  Pattern entry{name, pattern, severity, category, action, nullptr};
  auto existing = std::find_if(patterns_.begin(), patterns_.end(),
                               [&](const Pattern& stored) { return stored.name == name; });
  // Replacing in place keeps the pattern's rank, which decides the order of hits that start at the
  // same position.
  if (existing != patterns_.end()) {
    *existing = std::move(entry);
  } else {
    patterns_.push_back(std::move(entry));
  }
  // Must happen in the same locked section as the change: `push_back` may move the patterns and
  // leave the pointers in `compiled_` dangling.
  compiled_.clear();
  built_ = false;
}

void StreamACScanner::add_patterns_from_list(const std::vector<ClichePatternRow>& patterns) {
  std::unique_lock lock(mu_);
  for (const auto& row : patterns) {
    Pattern entry{row.name,     row.expression, row.severity,
                  row.category, "flag",         shared_table_regex(row.expression)};
    auto existing = std::find_if(patterns_.begin(), patterns_.end(),
                                 [&](const Pattern& stored) { return stored.name == row.name; });
    if (existing != patterns_.end()) {
      *existing = std::move(entry);
    } else {
      patterns_.push_back(std::move(entry));
    }
  }
  build_locked();
}

// The caller must hold `mu_` exclusively. Keeps the order of `patterns_` and drops only the
// patterns that fail to compile, so `compiled_count` can be lower than the number stored.
void StreamACScanner::build_locked() {
  compiled_.clear();
  for (const auto& pattern : patterns_) {
    std::shared_ptr<const text::Regex> regex = pattern.precompiled;
    if (!regex) {
      try {
        regex = std::make_shared<const text::Regex>(pattern.expression, kDataPatternLimits);
      } catch (const std::invalid_argument& error) {
        VLOG_WARN(rules_log(), "StreamACScanner: 正则编译失败 {}: {}", pattern.name, error.what());
        continue;
      }
    }
    compiled_.push_back({std::move(regex), &pattern});
  }
  // Set even when some or none of the patterns compiled, so a broken expression is not retried on
  // every scan.
  built_ = true;
  VLOG_INFO(rules_log(), "StreamACScanner: 已构建 {} 个扫描模式", compiled_.size());
}

std::vector<StreamScanResult> StreamACScanner::scan_chunk(const std::string& text, int offset) {
  const auto scan = [&] {
    std::vector<StreamScanResult> results;
    for (const auto& compiled : compiled_) {
      std::vector<text::RegexSpan> spans;
      try {
        spans = compiled.regex->find_spans(text);
      } catch (const std::runtime_error& error) {
        // A search past its limits: this pattern finds nothing here, the
        // others still run.
        VLOG_WARN(rules_log(), "StreamACScanner: 模式 {} 匹配失败，已跳过: {}",
                  compiled.pattern->name, error.what());
        continue;
      }
      // Spans come left to right: count code points up to each start once.
      std::size_t byte = 0;
      int code_points = 0;
      for (const auto& span : spans) {
        // `byte` and `code_points` carry on from one span to the next, so the text is walked at
        // most once per pattern. With offset 100 and a match at byte 9, after three 3-byte Chinese
        // characters, the position is 103.
        for (; byte < span.begin; ++byte) {
          if (!text::is_continuation_byte(static_cast<unsigned char>(text[byte]))) ++code_points;
        }
        StreamScanResult result;
        result.matched = true;
        result.pattern_name = compiled.pattern->name;
        result.matched_text = text.substr(span.begin, span.end - span.begin);
        result.position = offset + code_points;
        result.severity = compiled.pattern->severity;
        result.category = compiled.pattern->category;
        result.action = compiled.pattern->action;
        results.push_back(std::move(result));
      }
    }
    std::stable_sort(results.begin(), results.end(),
                     [](const StreamScanResult& left, const StreamScanResult& right) {
                       return left.position < right.position;
                     });
    return results;
  };
  {
    std::shared_lock lock(mu_);
    if (built_) return scan();
  }
  // A shared lock cannot be upgraded, so it is released first; another thread may build in
  // between, hence the second check of `built_`. This scan then finishes under the exclusive lock.
  std::unique_lock lock(mu_);
  if (!built_) build_locked();
  return scan();
}

std::vector<StreamScanResult> StreamACScanner::scan_stream_incremental(const std::string& new_text,
                                                                       int accumulated_offset) {
  // The offset must count the code points, not the bytes, of the text before `new_text`, because
  // it is added directly to each position.
  return scan_chunk(new_text, accumulated_offset);
}

bool StreamACScanner::should_interrupt(const std::vector<StreamScanResult>& results) {
  std::map<std::string, int> warnings;
  for (const auto& result : results) {
    if (result.severity == "critical") return true;
  }
  for (const auto& result : results) {
    // Counts add up per category: two warnings in one category and two in another give false, and
    // a third in either gives true. Warnings without a category are not counted.
    if (result.severity == "warning" && !result.category.empty() &&
        ++warnings[result.category] >= 3)
      return true;
  }
  return false;
}

std::size_t StreamACScanner::compiled_count() const {
  std::shared_lock lock(mu_);
  return compiled_.size();
}

std::shared_ptr<StreamACScanner> create_default_scanner() {
  auto scanner = std::make_shared<StreamACScanner>();
  const auto source = installed_cliche_pattern_source();
  if (!source) {
    VLOG_WARN(rules_log(), "StreamACScanner: 无法导入 cliche_scanner 模式");
    return scanner;
  }
  scanner->add_patterns_from_list(source->rows());
  return scanner;
}

std::shared_ptr<StreamACScanner> get_stream_ac_scanner() {
  // The table is read once, here: a pattern source has to be installed before the first call for
  // its rows to be in this scanner.
  static const std::shared_ptr<StreamACScanner> scanner = create_default_scanner();
  return scanner;
}

}  // namespace vellumor::application::chapter_craft::rules
