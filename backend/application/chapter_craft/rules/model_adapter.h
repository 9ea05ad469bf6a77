#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::application::chapter_craft::rules {

// Turns a text into the token ids of one model's vocabulary. Throws when the
// text cannot be encoded.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::vector<std::int64_t> encode(std::string_view text) const = 0;
};

// Adapts the anti-AI parameters to the model family its name names (by
// substring of the lower-cased name; a name may belong to several families
// and each operation tests them in its own order). Immutable.
class ModelAdapter {
 public:
  explicit ModelAdapter(std::string_view model_name);

  bool is_openai() const;  // "gpt", "o1", "o3" or "o4"
  bool is_claude() const;  // "claude"
  bool is_local() const;   // "llama", "qwen", "deepseek", "glm" or "local"

  // Claude: the prompt between "<anti_ai_protocol>" and "</anti_ai_protocol>"
  // lines; local with more than 2000 characters: at most 30 lines that are
  // neither blank nor indented by two blanks; otherwise unchanged.
  std::string adapt_system_prompt(std::string system_prompt) const;
  // An adapted copy of `base_params` (an object).
  nlohmann::ordered_json adapt_generation_params(const nlohmann::ordered_json& base_params) const;
  // Token id -> bias for an OpenAI-family model through `tokenizer`; empty
  // for other families, and (with a warning) without a tokenizer. A text that
  // fails to encode is skipped.
  std::map<std::int64_t, double> adapt_logit_bias(
      const std::vector<std::pair<std::string, double>>& bias_config,
      const Tokenizer* tokenizer = nullptr) const;
  int get_recommended_chunk_size() const;  // 150 local, else 200
  nlohmann::ordered_json get_model_info() const;

  const std::string& model_name() const { return model_name_; }

 private:
  const std::string model_name_;  // lower case
};

// One adapter per distinct model name (letter case included), created on
// first use. Thread-safe.
std::shared_ptr<const ModelAdapter> get_model_adapter(const std::string& model_name = "gpt-4");

}  // namespace vellumor::application::chapter_craft::rules
