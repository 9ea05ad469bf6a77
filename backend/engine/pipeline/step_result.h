#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::engine::pipeline {

// What one step answers. A skip made by skip_step keeps `passed` true.
struct StepResult {
  bool passed = true;
  bool skip = false;
  std::string message;
  std::optional<double> score;
  nlohmann::ordered_json violations = nlohmann::ordered_json::array();
  std::vector<std::string> suggestions;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();

  static StepResult ok(std::string message = "");
  static StepResult fail(std::string message, double score = 0.0,
                         nlohmann::ordered_json violations = nlohmann::ordered_json::array());
  static StepResult skip_step(std::string reason = "");
};

// A step's name and outcome ("ok", "skipped", "failed", "warning"), in step order.
using StepStatusMap = std::vector<std::pair<std::string, std::string>>;

// What one run answers; built once at its end.
struct PipelineResult {
  bool success = true;
  int chapter_number = 0;
  std::string content;
  int word_count = 0;
  int tension = 0;
  bool drift_alert = false;
  std::optional<double> similarity_score;
  double validation_score = 0.0;
  bool validation_passed = true;
  bool narrative_sync_ok = false;
  std::optional<std::string> error;
  nlohmann::ordered_json audit_snapshot = nlohmann::ordered_json::object();
  StepStatusMap step_status;

  // The status of `step`, or empty when it was not recorded.
  std::string status_of(const std::string& step) const;
  // Every field but the content and the audit snapshot; the validation
  // score to three decimals.
  nlohmann::ordered_json to_dict() const;
};

}  // namespace vellumor::engine::pipeline
