#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The workbench monitor's read-only views: the tension curve over a novel's
// chapters and the statistics of its foreshadow ledger. Pure functions over
// the stored figures.
namespace vellumor::application {

// One chapter's stored tension: no text, only what the curve draws.
struct ChapterTensionRow {
  int number = 0;
  std::string title;
  std::string status;                   // "draft", "reviewing", "completed"
  std::optional<double> tension_score;  // the composite, 0..100 or -1
  std::optional<double> plot_tension;
};

// Whether the chapter counts as never scored: a null or -1 composite, or a
// composite of exactly 50.0 beside a null plot tension (a new row that was
// never scored), whatever its status.
bool is_unscored_tension(const ChapterTensionRow& row);

// {novel_id, points [{chapter, tension (0..10), title, evaluated}], stats
// {avg_tension, max_tension, min_tension, variance, is_flat,
// evaluated_count, unevaluated_count, consecutive_low}}.
nlohmann::ordered_json tension_curve(const std::string& novel_id,
                                     std::vector<ChapterTensionRow> rows);

// One foreshadow ledger entry as the statistics count it.
struct LedgerEntryRow {
  int chapter = 0;
  bool consumed = false;
};

// {total_planted, total_resolved, pending, forgotten_risk, resolution_rate}:
// pending entries planted more than 10 chapters before `current_chapter`
// are at risk of being forgotten.
nlohmann::ordered_json foreshadow_statistics(const std::vector<LedgerEntryRow>& entries,
                                             int current_chapter);

}  // namespace vellumor::application
