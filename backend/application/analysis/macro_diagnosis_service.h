#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/ports/analysis_services.h"

namespace vellumor::persistence {
class SqliteMacroDiagnosisRepository;
}

namespace vellumor::application {

// Scans a novel's narrative events for trait breakpoints over a set of
// traits, stores each run as one row and turns a completed run's breakpoints
// into the context patch that later chapter prompts read.
//
// Thread safety: keeps no state; built per request (and per autopilot run).
class MacroDiagnosisServiceImpl final : public ports::MacroDiagnosisService {
 public:
  // The traits of the built-in rules, scanned when none are given.
  static const std::vector<std::string>& default_scan_traits();

  // Both must outlive the service.
  MacroDiagnosisServiceImpl(persistence::SqliteMacroDiagnosisRepository& store,
                            ports::MacroRefactorScanner& scanner);

  ports::MacroDiagnosisResult run_full_diagnosis(const std::string& novel_id,
                                                 const std::string& trigger_reason,
                                                 const std::vector<std::string>& traits,
                                                 long long total_words_at_run = 0) override;
  std::optional<nlohmann::json> get_latest_result(const std::string& novel_id) override;
  std::vector<nlohmann::json> list_results(const std::string& novel_id, int limit = 10) override;
  std::optional<nlohmann::json> get_latest_unresolved_result(const std::string& novel_id) override;
  // Reads the row first: an id that names no run of this novel answers false
  // (the update itself is queued, so its row count is never known).
  bool mark_resolved(const std::string& novel_id, const std::string& diagnosis_id,
                     const std::string& resolved_by = "manual") override;

 private:
  void store(const ports::MacroDiagnosisResult& result, long long total_words_at_run);

  persistence::SqliteMacroDiagnosisRepository& store_;
  ports::MacroRefactorScanner& scanner_;
};

// The calibration text for later chapters: one out-of-character line (the
// first three reasons and the distinct tags of the first eight "ooc"
// breakpoints), then a line per "breakout" and "scar_triggered" breakpoint
// among the first three of each with a breakout reason. Empty without
// breakpoints.
std::string build_silent_context_patch(const std::vector<ports::LogicBreakpoint>& breakpoints,
                                       const std::string& trait);

// The map form of a run (the run route's answer).
nlohmann::ordered_json macro_diagnosis_json(const ports::MacroDiagnosisResult& result);

}  // namespace vellumor::application
