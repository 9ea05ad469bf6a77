#pragma once

#include <string>
#include <vector>

#include "application/chapter_craft/rules/stream_scan_result.h"

namespace vellumor::application::chapter_craft::rules {

// Turns the results of a streaming scan into a corrective instruction for the
// continuing generation. Holds only constants; safe on any thread.
class MidGenerationRefresh {
 public:
  // The template key of the results' most frequent category: "微表情过多",
  // "比喻过多", "声线标签过多", "情绪标签过多" or "通用刷新" (also without
  // results). A tie goes to the category counted first.
  std::string detect_issue_category(const std::vector<StreamScanResult>& results) const;
  // True for any critical result, or for 3 results of one non-empty category.
  bool should_refresh(const std::vector<StreamScanResult>& results) const;
  // The template of the issue kind, followed, when there are critical
  // results, by up to five distinct names of critical patterns.
  std::string build_refresh_directive(const std::vector<StreamScanResult>& results) const;
};

// The process-wide refresh, created on first use.
const MidGenerationRefresh& get_mid_generation_refresh();

}  // namespace vellumor::application::chapter_craft::rules
