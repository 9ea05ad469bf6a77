#pragma once

namespace vellumor::domain {

// Three tension scores of a chapter on the 0..100 scale and their weighted
// composite. -1 in a field marks a score that was never evaluated, so a low
// score and a missing one stay apart. Immutable.
class TensionDimensions {
 public:
  static constexpr double kUnevaluated = -1.0;
  static constexpr double kPlotWeight = 0.4;
  static constexpr double kEmotionalWeight = 0.3;
  static constexpr double kPacingWeight = 0.3;

  // Checks the fields in this order; a value other than -1 outside 0..100
  // throws std::invalid_argument
  // "{name} must be 0-100 or -1 (unevaluated), got {value}".
  TensionDimensions(double plot_tension, double emotional_tension, double pacing_tension,
                    double composite_score);

  // Clamps each score to 0..100; the composite is 0.4 plot + 0.3 emotional +
  // 0.3 pacing, rounded half-even to one decimal.
  static TensionDimensions from_raw_scores(double plot, double emotional, double pacing);
  // All four fields -1: scoring failed.
  static TensionDimensions unevaluated();
  // All four fields 50.0: the older fall-back.
  static TensionDimensions neutral();

  double plot_tension() const { return plot_tension_; }
  double emotional_tension() const { return emotional_tension_; }
  double pacing_tension() const { return pacing_tension_; }
  double composite_score() const { return composite_score_; }

  // True when the composite is not the unevaluated marker.
  bool is_evaluated() const { return composite_score_ != kUnevaluated; }

  bool operator==(const TensionDimensions&) const = default;

 private:
  double plot_tension_;
  double emotional_tension_;
  double pacing_tension_;
  double composite_score_;
};

}  // namespace vellumor::domain
