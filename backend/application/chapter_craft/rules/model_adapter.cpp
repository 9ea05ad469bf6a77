/*
 * Fits prompts, request parameters and token biases to a model family, recognised by words within
 * the lower-cased model name. The families can overlap, so the order of the tests in each method
 * decides what a mixed name gets. An adapter holds nothing but that name, which lets one instance
 * per name be shared through the cache.
 */
#include "application/chapter_craft/rules/model_adapter.h"

#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/per_model_cache.h"
#include "application/chapter_craft/rules/rules_log.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

// Matches anywhere in the name, so "gpt-local" counts as both OpenAI and local.
bool model_name_has_any(const std::string& name, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

constexpr std::size_t kLocalPromptLimitChars = 2000;
constexpr std::size_t kLocalPromptMaxLines = 30;

}  // namespace

ModelAdapter::ModelAdapter(std::string_view model_name) : model_name_(text::to_lower(model_name)) {}

bool ModelAdapter::is_openai() const {
  return model_name_has_any(model_name_, {"gpt", "o1", "o3", "o4"});
}
bool ModelAdapter::is_claude() const { return model_name_has_any(model_name_, {"claude"}); }
bool ModelAdapter::is_local() const {
  return model_name_has_any(model_name_, {"llama", "qwen", "deepseek", "glm", "local"});
}

std::string ModelAdapter::adapt_system_prompt(std::string system_prompt) const {
  // Tested before the local case, so a name holding both "claude" and "local" is wrapped and never
  // shortened.
  if (is_claude()) return "<anti_ai_protocol>\n" + system_prompt + "\n</anti_ai_protocol>";
  // The limit counts code points: 2000 Chinese characters pass although they take about 6000 bytes
  // in UTF-8.
  if (is_local() && text::code_point_length(system_prompt) > kLocalPromptLimitChars) {
    VLOG_INFO(rules_log(), "ModelAdapter: 本地模型 — 精简 system prompt");
    std::vector<std::string> kept;
    for (const auto& line : text::split(system_prompt, "\n")) {
      // In text laid out like the core protocol this keeps the law titles and drops their indented
      // content lines.
      if (text::is_blank(line) || text::starts_with(line, "  ")) continue;
      kept.push_back(line);
      if (kept.size() == kLocalPromptMaxLines) break;
    }
    return text::join(kept, "\n");
  }
  return system_prompt;
}

nlohmann::ordered_json ModelAdapter::adapt_generation_params(
    const nlohmann::ordered_json& base_params) const {
  // Works on a copy. Anything but an object, such as null, starts as an empty object, so the key
  // operations below are valid.
  nlohmann::ordered_json params =
      base_params.is_object() ? base_params : nlohmann::ordered_json::object();
  if (is_openai()) {
    if (!params.contains("logit_bias")) params["logit_bias"] = nlohmann::ordered_json::object();
    // Only fills a gap: a caller's temperature of 0.5 stays 0.5.
    if (!params.contains("temperature")) params["temperature"] = 0.85;
  } else if (is_claude()) {
    if (!params.contains("temperature")) params["temperature"] = 0.85;
    // Removes the key even when the caller supplied it; only the OpenAI branch adds one.
    params.erase("logit_bias");
  } else if (is_local()) {
    if (!params.contains("temperature")) params["temperature"] = 0.8;
    params.erase("logit_bias");
  }
  return params;
}

std::map<std::int64_t, double> ModelAdapter::adapt_logit_bias(
    const std::vector<std::pair<std::string, double>>& bias_config,
    const Tokenizer* tokenizer) const {
  std::map<std::int64_t, double> by_id;
  // Comes before the tokenizer check, so other families return empty without a warning.
  if (!is_openai()) return by_id;
  if (tokenizer == nullptr) {
    VLOG_WARN(rules_log(), "ModelAdapter: 没有 tokenizer，无法构建 logit_bias");
    return by_id;
  }
  for (const auto& [token_text, bias] : bias_config) {
    std::vector<std::int64_t> ids;
    try {
      // A text may give several ids, and each receives the full bias: two ids at -5 get -5 each,
      // not -2.5.
      ids = tokenizer->encode(token_text);
    } catch (const std::exception& error) {
      VLOG_DEBUG(rules_log(), "ModelAdapter: token 编码失败 {}: {}", token_text, error.what());
      // One text that cannot be encoded costs only its own entries; the rest are still added.
      continue;
    }
    // A later text overwrites an id shared with an earlier one.
    for (const auto id : ids) by_id[id] = bias;
  }
  return by_id;
}

int ModelAdapter::get_recommended_chunk_size() const { return is_local() ? 150 : 200; }

nlohmann::ordered_json ModelAdapter::get_model_info() const {
  return {
      {"model_name", model_name_},
      {"is_openai", is_openai()},
      {"is_claude", is_claude()},
      {"is_local", is_local()},
      {"supports_logit_bias", is_openai()},
      {"recommended_chunk_size", get_recommended_chunk_size()},
  };
}

// The cache key keeps letter case, so "GPT-4" and "gpt-4" get two adapters that behave alike.
std::shared_ptr<const ModelAdapter> get_model_adapter(const std::string& model_name) {
  return one_per_model_name<ModelAdapter>(model_name);
}

}  // namespace vellumor::application::chapter_craft::rules
