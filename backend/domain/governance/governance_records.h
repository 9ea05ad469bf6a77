#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The records of book-level narrative governance: the novel's narrative
// contract, the canonical storylines the planning's storylines merge into, and
// the report written after each chapter. Plain mutable records; times are
// ISO-8601 UTC with "+00:00".
namespace vellumor::domain::governance {

std::string now_iso();

struct NarrativeContract {
  std::string novel_id{};
  std::string title_promise{};
  std::string core_question{};
  std::vector<std::string> theme_anchors{};
  std::vector<std::string> forbidden_early_payoffs{};
  nlohmann::ordered_json reveal_budget = nlohmann::ordered_json::object();
  std::string updated_at = now_iso();
  nlohmann::ordered_json to_dict() const;
};

struct CanonicalStoryline {
  std::string canonical_id{};
  std::string novel_id{};
  std::string canonical_key{};  // normalised; unique per novel
  std::string title{};
  std::vector<std::string> aliases{};
  std::string goal{};
  std::string conflict{};
  nlohmann::ordered_json span = nlohmann::ordered_json::object();  // text → chapter or null
  std::vector<std::string> promise_tags{};
  std::string status = "active";
  std::vector<std::string> source_storyline_ids{};
  std::string updated_at = now_iso();
  nlohmann::ordered_json to_dict() const;
};

struct GovernanceIssue {
  std::string code;
  std::string severity;  // "info", "low", "medium", "high", "critical"
  std::string title;
  std::string detail;
  std::vector<std::string> evidence;
  std::string suggestion;
  nlohmann::ordered_json to_dict() const;
  // Throws std::invalid_argument for a key that is not one of the six.
  static GovernanceIssue from_dict(const nlohmann::ordered_json& data);
};

struct GovernanceReport {
  std::string report_id{};
  std::string novel_id{};
  int chapter_number = 0;
  std::string severity{};
  double promise_hit_rate = 0.0;
  std::vector<GovernanceIssue> issues{};
  nlohmann::ordered_json budget_patch = nlohmann::ordered_json::object();
  bool should_pause_autopilot = false;
  std::string created_at = now_iso();
  std::string review_status = "open";
  nlohmann::ordered_json to_dict() const;
};

}  // namespace vellumor::domain::governance
