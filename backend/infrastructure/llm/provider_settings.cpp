/*
 * Checks provider settings and supplies the small helpers for choosing a model ID and building
 * request URLs. Validation also changes the settings, so it belongs before their use.
 */
#include "infrastructure/llm/provider_settings.h"

#include <stdexcept>

#include "common/text/unicode.h"
#include "infrastructure/llm/http/http_client.h"

namespace vellumor::llm {

void Settings::validate() {
  // Written as a negated range so that NaN, which fails every comparison, is rejected too.
  if (!(default_temperature >= 0.0 && default_temperature <= 2.0)) {
    throw std::invalid_argument("温度须在 0.0 到 2.0 之间，请修改后重试");
  }
  if (default_max_tokens <= 0)
    throw std::invalid_argument("最大输出长度须大于 0，请在模型设置中修改后重试");
  // A positive limit is accepted but then overwritten, whatever its size.
  default_max_tokens = domain::kDefaultMaxOutputTokens;
  if (!(timeout_seconds > 0))
    throw std::invalid_argument("超时时间须大于 0 秒，请在模型设置中修改后重试");
  if (!(connect_timeout > 0))
    throw std::invalid_argument("连接超时须大于 0 秒，请在模型设置中修改后重试");
  if (!(read_timeout > 0))
    throw std::invalid_argument("读取超时须大于 0 秒，请在模型设置中修改后重试");
}

std::string require_resolved_model_id(std::string_view config_model, std::string_view default_model,
                                      std::string_view provider_label) {
  std::string model = text::strip(config_model);
  // A model name of blanks counts as missing and falls through to the default.
  if (model.empty()) model = text::strip(default_model);
  if (model.empty()) {
    throw std::invalid_argument(
        std::string(provider_label) +
        "：未配置模型 ID。请在 LLM "
        "控制台当前激活配置中填写「模型名」，或设置相应的环境变量后重新加载。");
  }
  return model;
}

std::string json_scalar_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Numbers and booleans become their JSON text, such as 5 or true.
  return value.dump();
}

std::string build_url(std::string_view base, std::string_view path,
                      const nlohmann::ordered_json& query) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  if (query.is_object() && !query.empty()) {
    // If base or path already has a query, parameters are appended with "&": "/a?x=1" plus k=2
    // gives "/a?x=1&k=2".
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : query.items()) {
      url += separator;
      url += url_encode(name) + "=" + url_encode(json_scalar_text(value));
      separator = '&';
    }
  }
  return url;
}

}  // namespace vellumor::llm
