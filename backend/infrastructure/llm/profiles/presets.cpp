/*
 * Holds the built-in endpoint presets and turns a stored profile into one that can be used for
 * requests. Resolving a profile looks up its preset, fills blank fields from it, then normalises
 * the base URL with the suffix list of the protocol just chosen. The per-protocol normalisers
 * share one helper and differ just in the endpoint suffixes they cut. The preset table is built
 * once and not changed afterwards; lookups hand out copies of its entries.
 */
#include "infrastructure/llm/profiles/presets.h"

#include "common/text/unicode.h"

namespace vellumor::llm {

// The table is a function-local static, built on the first call and kept until the program ends,
// so callers may hold on to the reference.
const std::vector<LLMPreset>& get_presets() {
  static const std::vector<LLMPreset> presets = {
      {"custom-openai-compatible",
       "OpenAI 兼容 / 国产通用",
       kProtocolOpenAI,
       "",
       "",
       "适用于所有 OpenAI-compatible "
       "网关：OpenAI、DeepSeek、Qwen、GLM、豆包、SiliconFlow、OpenRouter 等。",
       {"custom", "openai-compatible", "domestic"}},
      {"openai-official",
       "OpenAI 官方",
       kProtocolOpenAI,
       "https://api.openai.com/v1",
       "",
       "OpenAI 官方接口（自动兼容底层 Responses API 与 Chat "
       "Completions）。导入后请在「模型名」填写所用模型 ID。",
       {"official"}},
      {"claude-official",
       "Claude / Anthropic 官方",
       kProtocolAnthropic,
       "https://api.anthropic.com",
       "",
       "Anthropic Messages 接口；也可接入 Claude-compatible 网关。请填写网关文档中的模型 ID。",
       {"official"}},
      {"gemini-official",
       "Gemini / Google 官方",
       kProtocolGemini,
       "https://generativelanguage.googleapis.com/v1beta",
       "",
       "Gemini generateContent / streamGenerateContent 接口。请填写 Google 文档中的模型 ID。",
       {"official"}},
      {"deepseek",
       "DeepSeek",
       kProtocolOpenAI,
       "https://api.deepseek.com/v1",
       "",
       "DeepSeek 官方 OpenAI-compatible 接口。模型名以官方文档为准。",
       {"domestic", "preset"}},
      {"qwen-dashscope",
       "Qwen / DashScope",
       kProtocolOpenAI,
       "https://dashscope.aliyuncs.com/compatible-mode/v1",
       "",
       "阿里云百炼 / DashScope OpenAI-compatible 接口。模型名以控制台为准。",
       {"domestic", "preset"}},
      {"glm-openai",
       "智谱 GLM（OpenAI 兼容）",
       kProtocolOpenAI,
       "https://open.bigmodel.cn/api/paas/v4",
       "",
       "智谱 OpenAI-compatible 接口。模型名以智谱文档为准。",
       {"domestic", "preset"}},
      {"glm-anthropic",
       "智谱 GLM（Claude 兼容）",
       kProtocolAnthropic,
       "https://open.bigmodel.cn/api/anthropic",
       "",
       "智谱 Anthropic-compatible 接口。模型名以智谱文档为准。",
       {"domestic", "preset"}},
      {"doubao-ark",
       "豆包 / 火山方舟 Ark",
       kProtocolOpenAI,
       "https://ark.cn-beijing.volces.com/api/v3",
       "",
       "方舟 OpenAI-compatible 接口；模型名以方舟控制台 Endpoint 为准。",
       {"domestic", "preset"}},
  };
  return presets;
}

std::map<std::string, LLMPreset> get_preset_map() {
  std::map<std::string, LLMPreset> map;
  // emplace keeps the first entry of a repeated key, the same one find_preset would return.
  for (const auto& preset : get_presets()) map.emplace(preset.key, preset);
  return map;
}

std::optional<LLMPreset> find_preset(std::string_view key) {
  for (const auto& preset : get_presets()) {
    if (preset.key == key) return preset;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> normalize_with(std::optional<std::string_view> url,
                                          std::initializer_list<std::string_view> suffixes) {
  if (!url || text::is_blank(*url)) return std::nullopt;
  std::string value = text::strip(*url);
  while (!value.empty() && value.back() == '/') value.pop_back();
  // ASCII lowering keeps the byte length, so a suffix matched here can be cut from `value` by size
  // while the rest keeps its letter case.
  const std::string lowered = text::ascii_lower(value);
  for (auto suffix : suffixes) {
    if (text::ends_with(lowered, suffix)) {
      value.resize(value.size() - suffix.size());
      while (!value.empty() && value.back() == '/') value.pop_back();
      // At most one suffix is cut, so the order of the list decides the result when one suffix
      // ends with another.
      break;
    }
  }
  // Input made up of slashes or of a bare suffix ends up empty and counts as no URL.
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

// A URL ending in /v1/chat/completions/ loses the slash, then /chat/completions, and keeps /v1.
std::optional<std::string> normalize_openai_base_url(std::optional<std::string_view> url) {
  return normalize_with(url, {"/chat/completions", "/v1/chat/completions", "/completions"});
}

// /v1/messages has to stand before /messages: the other way round, a full endpoint URL would keep
// its /v1.
std::optional<std::string> normalize_anthropic_base_url(std::optional<std::string_view> url) {
  return normalize_with(url, {"/v1/messages", "/messages"});
}

// A URL ending in /v1beta/models keeps /v1beta, the form the built-in Gemini preset uses.
std::optional<std::string> normalize_gemini_base_url(std::optional<std::string_view> url) {
  return normalize_with(url, {"/models", "/v1beta/models", "/v1/models"});
}

std::optional<std::string> normalize_base_url(std::string_view protocol,
                                              std::optional<std::string_view> url) {
  if (protocol == kProtocolAnthropic) return normalize_anthropic_base_url(url);
  if (protocol == kProtocolGemini) return normalize_gemini_base_url(url);
  return normalize_openai_base_url(url);
}

LLMProfile resolve_profile(const LLMProfile& profile) {
  auto preset = find_preset(profile.preset_key);
  LLMProfile resolved = profile;
  // The profile's own protocol wins over the preset's. Since LLMProfile starts out as "openai",
  // the preset's protocol applies just when the field was explicitly emptied.
  resolved.protocol = !profile.protocol.empty() ? profile.protocol
                      : preset                  ? preset->protocol
                                                : std::string(kProtocolOpenAI);
  std::string base_url = text::strip(profile.base_url);
  if (base_url.empty() && preset) base_url = preset->default_base_url;
  // Needs the protocol resolved above, because the suffixes to cut depend on it. A URL that
  // normalises to nothing is stored as empty text.
  resolved.base_url = normalize_base_url(resolved.protocol, base_url).value_or("");
  std::string model = text::strip(profile.model);
  if (model.empty() && preset) model = preset->default_model;
  resolved.model = model;
  return resolved;
}

}  // namespace vellumor::llm
