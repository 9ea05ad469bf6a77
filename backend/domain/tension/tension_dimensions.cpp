/*
 * Builds a chapter's tension scores and keeps each field either within 0..100 or exactly -1. The
 * factories all end in the one constructor, whose checks throw. Only from_raw_scores corrects its
 * input first; the constructor refuses a value out of range.
 */
#include "domain/tension/tension_dimensions.h"

#include <stdexcept>
#include <string>

#include "common/text/value_text.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {
namespace {

double checked(const char* name, double value) {
  // Negated so that NaN is refused as well.
  if (value != TensionDimensions::kUnevaluated && !(value >= 0.0 && value <= 100.0)) {
    throw vellumor::text::InvalidArgument(
        std::string(name) + " must be 0-100 or -1 (unevaluated), got " + text::float_text(value));
  }
  return value;
}

// NaN fails both comparisons and passes through unchanged; the constructor's check then throws on
// it.
double clamp_score(double value) {
  if (value < 0.0) return 0.0;
  if (value > 100.0) return 100.0;
  return value;
}

}  // namespace

TensionDimensions::TensionDimensions(double plot_tension, double emotional_tension,
                                     double pacing_tension, double composite_score)
    : plot_tension_(checked("plot_tension", plot_tension)),
      emotional_tension_(checked("emotional_tension", emotional_tension)),
      pacing_tension_(checked("pacing_tension", pacing_tension)),
      composite_score_(checked("composite_score", composite_score)) {}

// Raw scores of 120, 50 and -5 become 100, 50 and 0, and the composite is 40 + 15 + 0 = 55.0. A
// raw -1 is clamped to 0 too, so this route never yields the unevaluated marker.
TensionDimensions TensionDimensions::from_raw_scores(double plot, double emotional, double pacing) {
  plot = clamp_score(plot);
  emotional = clamp_score(emotional);
  pacing = clamp_score(pacing);
  const double composite =
      kPlotWeight * plot + kEmotionalWeight * emotional + kPacingWeight * pacing;
  return TensionDimensions(plot, emotional, pacing, text::round_half_even(composite, 1));
}

TensionDimensions TensionDimensions::unevaluated() {
  return TensionDimensions(kUnevaluated, kUnevaluated, kUnevaluated, kUnevaluated);
}

TensionDimensions TensionDimensions::neutral() { return TensionDimensions(50.0, 50.0, 50.0, 50.0); }

}  // namespace vellumor::domain
