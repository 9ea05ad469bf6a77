#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Keeps a chapter written beat by beat within its word budget without ever
// cutting text: it only steers through per-beat targets and prompt
// instructions, in three phases (unfurl, converge, land) as the budget is
// spent. High-energy beats are immune to compression and hold the next beat
// in unfurl; what they overspend is taken back from later compressible
// beats.
//
// One conductor serves one chapter's writing pass on one thread; not shared.
namespace vellumor::application::chapter_craft {

enum class ConductorPhase { kUnfurl, kConverge, kLand };
// "unfurl", "converge", "land".
std::string_view to_text(ConductorPhase phase);

// The conductor's advice for one beat.
struct ConductorSignal {
  ConductorPhase phase = ConductorPhase::kUnfurl;
  double budget_used_ratio = 0;  // used / budget; 1.0 for a budget of 0 or less
  int remaining_budget = 0;      // may be negative
  int beats_remaining = 0;       // including this one
  bool is_final_beat = false;
  std::string beat_instruction;
  std::string chapter_ending_hint;  // on the last beat only
  int max_words_hint = 0;
  int hard_cap = 0;  // always 0: no hard cap is imposed
};

struct BeatRecord {
  int index = 0;
  int original_target = 0;  // the planned target after any debt transfer
  int adjusted_target = 0;
  int actual = 0;
  int deviation = 0;  // actual - adjusted_target
  ConductorPhase phase = ConductorPhase::kUnfurl;
  std::string focus;
  bool is_immune = false;
};

class ChapterConductor {
 public:
  static constexpr double CONVERGE_THRESHOLD = 0.75;
  static constexpr double LAND_THRESHOLD = 0.92;
  static constexpr int MIN_BEAT_WORDS = 200;

  // Thresholds are kept only when 0 < converge < 1, 0 < land <= 1 and
  // converge < land (nullopt takes the constant); otherwise a warning is
  // logged and both constants are used.
  explicit ChapterConductor(int total_budget, int total_beats = 0,
                            std::optional<double> converge_threshold = std::nullopt,
                            std::optional<double> land_threshold = std::nullopt);

  ConductorPhase phase() const;
  ConductorSignal get_signal(int beat_index) const;
  // Records the beat and returns its adjusted word target.
  int allocate_beat(int original_target, std::string_view focus = "");
  int get_adjusted_target(int original_target, std::string_view focus = "") {
    return allocate_beat(original_target, focus);
  }
  // Records the written length of the last allocated beat; returns its
  // deviation (positive: over target), or 0 with nothing allocated.
  int report_actual(int actual_words);
  std::optional<std::string> get_urgency_hint() const;
  // total_budget, used, remaining, phase, budget_used_ratio (two places,
  // halves to even), beats_completed, total_deviation, on_track.
  nlohmann::ordered_json get_status() const;

  // Characters written so far; a resumed chapter starts at its draft's length.
  int used() const { return used_; }
  void set_used(int used) { used_ = used; }
  double converge_threshold() const { return converge_threshold_; }
  double land_threshold() const { return land_threshold_; }
  const std::vector<BeatRecord>& records() const { return records_; }

 private:
  int remaining_budget() const { return total_budget_ - used_; }
  int estimated_remaining_beats() const;
  int estimated_remaining_compressible_beats() const;
  int high_energy_debt() const;

  double converge_threshold_;
  double land_threshold_;
  int total_budget_;
  int total_beats_;
  int used_ = 0;
  std::vector<BeatRecord> records_;
  int current_index_ = 0;  // beats reported so far
};

// The older name of the conductor.
using WordCountTracker = ChapterConductor;

bool is_compressible_focus(std::string_view focus);

}  // namespace vellumor::application::chapter_craft
