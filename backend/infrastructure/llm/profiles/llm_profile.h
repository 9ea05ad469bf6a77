#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::llm {

// Endpoint protocols of a connection profile.
inline constexpr const char* kProtocolOpenAI = "openai";
inline constexpr const char* kProtocolAnthropic = "anthropic";
inline constexpr const char* kProtocolGemini = "gemini";

// A built-in endpoint preset. Never stored.
struct LLMPreset {
  std::string key;
  std::string label;
  std::string protocol;
  std::string default_base_url;
  std::string default_model;
  std::string description;
  std::vector<std::string> tags;
};

// One connection profile. `api_key` is a secret: never logged, never traced.
struct LLMProfile {
  std::string id;
  std::string name;
  std::string preset_key = "custom-openai-compatible";
  std::string protocol = kProtocolOpenAI;
  std::string base_url;
  std::string api_key;
  std::string model;
  double temperature = 0.7;  // 0..2
  int max_tokens = 16000;    // always 16000 once loaded or saved
  int timeout_seconds = 300;
  nlohmann::ordered_json extra_headers = nlohmann::ordered_json::object();  // text -> text
  nlohmann::ordered_json extra_query = nlohmann::ordered_json::object();
  nlohmann::ordered_json extra_body = nlohmann::ordered_json::object();
  std::string notes;
  bool use_legacy_chat_completions = false;
};

// The whole model configuration.
struct LLMControlConfig {
  int version = 1;
  std::optional<std::string> active_profile_id{};
  std::string endpoint_mode = "unified";  // "unified" or "independent"
  std::vector<LLMProfile> profiles{};

  // With at least one profile: an active id naming no profile becomes the
  // first profile's id; an unknown endpoint mode becomes "unified".
  void normalise();
};

// One problem of a received record: where (member path), what, and its kind.
struct FieldProblem {
  std::vector<std::string> loc;
  std::string message;
  std::string type;
};

// A received profile or configuration does not validate.
class ProfileValidationError : public std::invalid_argument {
 public:
  explicit ProfileValidationError(std::vector<FieldProblem> problems);
  const std::vector<FieldProblem>& problems() const { return problems_; }

 private:
  std::vector<FieldProblem> problems_;
};

// Messages of the profile rules.
inline constexpr const char* kTemperatureRangeMessage = "温度须在 0 到 2 之间，请修改后重试";
inline constexpr const char* kPositiveValueMessage = "须大于 0，请修改后重试";

// JSON forms: members in the order of the fields above.
nlohmann::ordered_json to_json(const LLMPreset& preset);
nlohmann::ordered_json to_json(const LLMProfile& profile);
nlohmann::ordered_json to_json(const LLMControlConfig& config);

// Reads a received profile; members it does not know are ignored. Throws
// ProfileValidationError (locations prefixed with `loc`).
LLMProfile profile_from_json(const nlohmann::json& value, const std::vector<std::string>& loc = {});
// Reads a received configuration and normalises it.
LLMControlConfig config_from_json(const nlohmann::json& value);

// Keys and values as text, trimmed; pairs with an empty key or value dropped.
nlohmann::ordered_json clean_extra_headers(const nlohmann::json& headers);

}  // namespace vellumor::llm
