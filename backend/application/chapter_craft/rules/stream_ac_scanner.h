#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "application/chapter_craft/rules/cliche_pattern_source.h"
#include "application/chapter_craft/rules/stream_scan_result.h"

namespace vellumor::text {
class Regex;
}

namespace vellumor::application::chapter_craft::rules {

// A named set of regular-expression patterns, each with a severity, a
// category and an action, that scans pieces of streamed prose. Patterns added
// at run time are compiled with search limits (a runaway pattern fails its
// own search, logged, and the others still run); a pattern that does not
// compile is skipped with a warning. Table rows are compiled once per
// process and shared between scanners.
//
// Thread-safe: scans share `mu_`; adding patterns and building take it
// exclusively, so a scan never sees a half-built pattern list.
class StreamACScanner {
 public:
  StreamACScanner();
  ~StreamACScanner();
  StreamACScanner(const StreamACScanner&) = delete;
  StreamACScanner& operator=(const StreamACScanner&) = delete;

  // Stores the pattern (replacing one of that name in its place) and marks
  // the scanner for a rebuild.
  void add_pattern(const std::string& name, const std::string& pattern,
                   const std::string& severity = "warning", const std::string& category = "",
                   const std::string& action = "flag");
  // Adds each row with action "flag" and builds.
  void add_patterns_from_list(const std::vector<ClichePatternRow>& patterns);
  // Every match of every compiled pattern, positions offset by `offset` code
  // points, sorted by position (equal positions keep pattern order). Builds
  // first when needed.
  std::vector<StreamScanResult> scan_chunk(const std::string& text, int offset = 0);
  std::vector<StreamScanResult> scan_stream_incremental(const std::string& new_text,
                                                        int accumulated_offset = 0);
  // True for any critical result, or for 3 "warning" results of one
  // non-empty category.
  static bool should_interrupt(const std::vector<StreamScanResult>& results);
  // The number of patterns that compiled at the last build.
  std::size_t compiled_count() const;

 private:
  struct Pattern;
  struct Compiled;

  void build_locked();

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::vector<Pattern> patterns_;  // in insertion order
  std::vector<Compiled> compiled_;
  bool built_ = false;
};

// A new scanner loaded with the installed cliche table; without one, logs
// "StreamACScanner: 无法导入 cliche_scanner 模式" and returns an empty scanner.
std::shared_ptr<StreamACScanner> create_default_scanner();

// The process-wide default scanner, created on first use by
// create_default_scanner.
std::shared_ptr<StreamACScanner> get_stream_ac_scanner();

}  // namespace vellumor::application::chapter_craft::rules
