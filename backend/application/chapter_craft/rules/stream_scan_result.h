#pragma once

#include <string>
#include <vector>

namespace vellumor::application::chapter_craft::rules {

// One match of the stream scanner.
struct StreamScanResult {
  bool matched = false;
  std::string pattern_name;
  std::string matched_text;
  int position = 0;                  // code points from the start of the whole stream
  std::string severity = "warning";  // "critical", "warning" or "info"
  std::string category;
  std::string action = "flag";  // "flag", "rollback" or "replace"
};

// One flushed chunk of a streamed text and what its scan found.
struct ChunkResult {
  int chunk_index = 0;  // from 0
  std::string text;
  std::vector<StreamScanResult> scan_results;
  bool needs_rollback = false;
  std::string rollback_reason;
};

}  // namespace vellumor::application::chapter_craft::rules
