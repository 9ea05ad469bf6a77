#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/ports/generation_config.h"

namespace vellumor::llm {

// The configuration of one concrete provider, built from a resolved
// connection profile. `api_key` is a secret: never logged, never traced.
struct Settings {
  std::string default_model;         // used when a call names no model
  double default_temperature = 0.7;  // used when a call carries the neutral 1.0
  int default_max_tokens = domain::kDefaultMaxOutputTokens;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;  // normalised for the protocol; absent: official endpoint
  double timeout_seconds = 300.0;       // whole request
  double connect_timeout = 30.0;        // establishing a connection, seconds
  double read_timeout = 120.0;          // silence between two received pieces, seconds
  nlohmann::ordered_json extra_headers = nlohmann::ordered_json::object();  // text -> text
  nlohmann::ordered_json extra_query = nlohmann::ordered_json::object();    // text -> JSON value
  nlohmann::ordered_json extra_body = nlohmann::ordered_json::object();     // text -> JSON value
  std::optional<std::string> provider_name;  // the profile's display name
  std::optional<std::string> protocol;       // "openai", "anthropic" or "gemini"
  bool use_legacy_chat_completions = false;  // OpenAI-compatible: skip the Responses API

  // Checks, in this order, and throws std::invalid_argument: temperature
  // within 0..2 ("温度须在 0.0 到 2.0 之间，请修改后重试"), max tokens
  // positive ("最大输出长度须大于 0…"), then fixes max tokens at 16000;
  // and the same for the timeout, the connect
  // timeout and the read timeout, each in Chinese.
  void validate();
};

// The call's model trimmed, else the settings' default trimmed. Throws
// std::invalid_argument "{label}：未配置模型 ID。…" when both are empty.
std::string require_resolved_model_id(std::string_view config_model, std::string_view default_model,
                                      std::string_view provider_label);

// `base` without trailing "/" followed by `path`, then the query parameters
// of `query` (a JSON object; text values as they are, others as JSON text).
std::string build_url(std::string_view base, std::string_view path,
                      const nlohmann::ordered_json& query);

// The text form of a JSON value in a query or header: texts unquoted.
std::string json_scalar_text(const nlohmann::ordered_json& value);

// The official endpoints used when a profile names no base URL.
inline constexpr std::string_view kOpenAIOfficialBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicOfficialRoot = "https://api.anthropic.com";
inline constexpr std::string_view kGeminiOfficialBase =
    "https://generativelanguage.googleapis.com/v1beta";

}  // namespace vellumor::llm
