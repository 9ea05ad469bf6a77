#pragma once

#include <optional>
#include <string>

// The response format is passed to providers as it was given, key order
// included, so the config holds a real JSON value.
#include <nlohmann/json.hpp>

namespace vellumor::domain {

// The output-token budget of every model call; the model-profile store and the
// provider settings use the same number.
inline constexpr int kDefaultMaxOutputTokens = 16000;

// Settings of one model call. A plain mutable record: fields may be assigned
// after construction, and such assignments are not checked.
struct GenerationConfig {
  // Checks, in this order: `temperature` within 0.0..2.0 (else
  // std::invalid_argument "温度须在 0.0 到 2.0 之间，请修改后重试"), then
  // `max_tokens` > 0 (else "最大输出长度须大于 0，请修改后重试"). A valid
  // `max_tokens` is then replaced by kDefaultMaxOutputTokens: every call asks
  // for the same budget whatever the caller passed.
  explicit GenerationConfig(std::string model = "", int max_tokens = kDefaultMaxOutputTokens,
                            double temperature = 1.0,
                            std::optional<nlohmann::ordered_json> response_format = std::nullopt);

  std::string model;  // empty: the active profile's default model
  int max_tokens = kDefaultMaxOutputTokens;
  double temperature = 1.0;
  // A requested structured output, e.g. {"type": "json_object"}; passed
  // through to the provider unchanged.
  std::optional<nlohmann::ordered_json> response_format;
  // Prose that stops midway (token limit, broken stream) is asked to go on
  // from where it stopped, a bounded number of times, before it counts as
  // cut off. Only prose writers set it: a structured answer is never
  // continued by guessing.
  bool continue_cut_prose = false;
};

}  // namespace vellumor::domain
