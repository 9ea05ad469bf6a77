/*
 * Builds baselines from style vectors and scores how near a vector lies to one. The functions
 * share the fixed dimension list, so other keys in a vector, such as metadata, are ignored. A
 * baseline object pairs a centre with a tolerance per dimension, and the scoring function measures
 * distance in units of that tolerance. Missing or non-numeric entries are replaced or skipped,
 * never treated as errors.
 */
#include "application/analysis/voice_style_baseline.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/text/value_text.h"

namespace vellumor::application {

namespace {

// A non-object map, a missing key and a value such as null or a string all lead to the fallback.
double number_or(const nlohmann::ordered_json& map, std::string_view key, double fallback) {
  if (!map.is_object()) return fallback;
  const auto found = map.find(std::string(key));
  return found != map.end() && found->is_number() ? found->get<double>() : fallback;
}

}  // namespace

nlohmann::ordered_json neutral_style_vector() {
  nlohmann::ordered_json vector = nlohmann::ordered_json::object();
  for (const std::string_view dimension : kStyleDimensions) vector[std::string(dimension)] = 0.5;
  return vector;
}

nlohmann::ordered_json default_style_baseline() {
  nlohmann::ordered_json baseline = nlohmann::ordered_json::object();
  nlohmann::ordered_json tolerance = nlohmann::ordered_json::object();
  for (const std::string_view dimension : kStyleDimensions) {
    baseline[std::string(dimension)] = 0.5;
    tolerance[std::string(dimension)] = 0.3;
  }
  return {{"baseline", baseline}, {"tolerance", tolerance}};
}

nlohmann::ordered_json simple_style_baseline(const std::vector<nlohmann::ordered_json>& vectors) {
  nlohmann::ordered_json baseline = nlohmann::ordered_json::object();
  nlohmann::ordered_json tolerance = nlohmann::ordered_json::object();
  for (const std::string_view dimension : kStyleDimensions) {
    // Values are gathered per dimension, so a vector lacking one dimension still contributes to
    // the others.
    std::vector<double> values;
    for (const auto& vector : vectors) {
      if (!vector.is_object()) continue;
      const auto found = vector.find(std::string(dimension));
      if (found != vector.end() && found->is_number()) values.push_back(found->get<double>());
    }
    const std::string key(dimension);
    if (values.empty()) {
      baseline[key] = 0.5;
      tolerance[key] = 0.3;
      continue;
    }
    double sum = 0.0;
    for (const double value : values) sum += value;
    const double mean = sum / static_cast<double>(values.size());
    // Stands in when one value gives no spread; 1.5 × 0.2 yields the same 0.3 tolerance as a
    // dimension without values.
    double deviation = 0.2;
    if (values.size() > 1) {
      double squares = 0.0;
      for (const double value : values) squares += (value - mean) * (value - mean);
      // Divides by n, not n − 1: for 0.4 and 0.8 the mean is 0.6, the deviation 0.2 and the
      // tolerance 0.3.
      deviation = std::sqrt(squares / static_cast<double>(values.size()));
    }
    baseline[key] = text::round_half_even(mean, 4);
    // The floor of 0.1 keeps identical values from producing a zero tolerance, under which tiny
    // differences would count heavily.
    tolerance[key] = text::round_half_even(std::max(0.1, 1.5 * deviation), 4);
  }
  return {{"baseline", baseline}, {"tolerance", tolerance}};
}

double style_drift_score(const nlohmann::ordered_json& style_vector,
                         const nlohmann::ordered_json& baseline) {
  // The contains check must come first, because operator[] on a const json object needs the key to
  // exist. A higher score means closer to the baseline, so 1.0 here reads as no drift.
  if (!baseline.is_object() || !baseline.contains("baseline") || !baseline["baseline"].is_object())
    return 1.0;
  const nlohmann::ordered_json& values = baseline["baseline"];
  const nlohmann::ordered_json tolerances =
      baseline.contains("tolerance") ? baseline["tolerance"] : nlohmann::ordered_json::object();
  double total = 0.0;
  int counted = 0;
  for (const std::string_view dimension : kStyleDimensions) {
    const auto base = values.find(std::string(dimension));
    if (base == values.end() || !base->is_number()) continue;
    // A dimension missing from the scored vector is taken as the neutral 0.5, not skipped, so it
    // can still lower the score.
    const double value = number_or(style_vector, dimension, 0.5);
    const double tolerance = number_or(tolerances, dimension, 0.2);
    double difference = std::fabs(value - base->get<double>());
    if (tolerance > 0) difference /= tolerance;
    // The cap stops one extreme dimension from outweighing the rest. With eight dimensions
    // counted, one at or beyond its tolerance and the others exact give 1 − 1/8 = 0.875.
    total += std::min(difference, 1.0);
    ++counted;
  }
  if (counted == 0) return 1.0;
  return text::round_half_even(std::max(0.0, 1.0 - total / counted), 4);
}

}  // namespace vellumor::application
