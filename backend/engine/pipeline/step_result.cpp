/*
 * Builds the answers of single steps and turns a whole run's result into JSON. The three factories
 * start from a default StepResult, a pass without a score, and change only what their outcome
 * needs.
 */
#include "engine/pipeline/step_result.h"

#include <utility>

#include "common/text/value_text.h"

namespace vellumor::engine::pipeline {

StepResult StepResult::ok(std::string message) {
  StepResult result;
  result.message = std::move(message);
  return result;
}

// The score is set even when the caller gives none: a failure then carries 0.0, while ok and
// skip_step leave it unset.
StepResult StepResult::fail(std::string message, double score, nlohmann::ordered_json violations) {
  StepResult result;
  result.passed = false;
  result.message = std::move(message);
  result.score = score;
  result.violations = std::move(violations);
  return result;
}

StepResult StepResult::skip_step(std::string reason) {
  StepResult result;
  result.skip = true;
  result.message = std::move(reason);
  return result;
}

std::string PipelineResult::status_of(const std::string& step) const {
  // The first entry of that name wins.
  for (const auto& [name, status] : step_status) {
    if (name == step) return status;
  }
  return "";
}

nlohmann::ordered_json PipelineResult::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = success;
  out["chapter_number"] = chapter_number;
  out["word_count"] = word_count;
  out["tension"] = tension;
  out["drift_alert"] = drift_alert;
  // An absent score is written as null, so the key is present either way.
  out["similarity_score"] = similarity_score ? nlohmann::ordered_json(*similarity_score) : nullptr;
  out["validation_score"] = text::round_half_even(validation_score, 3);
  out["validation_passed"] = validation_passed;
  out["narrative_sync_ok"] = narrative_sync_ok;
  out["error"] = error ? nlohmann::ordered_json(*error) : nullptr;
  nlohmann::ordered_json statuses = nlohmann::ordered_json::object();
  // Keys keep the order the steps were recorded in; a repeated name keeps its last status.
  for (const auto& [name, status] : step_status) statuses[name] = status;
  out["step_status"] = std::move(statuses);
  return out;
}

}  // namespace vellumor::engine::pipeline
