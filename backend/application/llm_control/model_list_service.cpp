#include "application/llm_control/model_list_service.h"

#include <algorithm>

#include "common/text/url_credentials.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm/http/http_client.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/provider_settings.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "common/text/whole_message.h"

namespace vellumor::application {

namespace {

std::string one_line(const std::string& text, std::size_t max_chars) {
  return text::replace_all(text::head(text, max_chars), "\n", " ");
}

std::string as_text(const nlohmann::json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string reason_of(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

std::string openai_models_base(const std::string& base_url) {
  std::string url = text::strip(base_url);
  if (url.empty()) return std::string(llm::kOpenAIOfficialBase);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  const auto scheme_end = url.find("://");
  std::string scheme = url.substr(0, scheme_end);
  if (scheme.empty()) scheme = "https";
  std::string rest = url.substr(scheme_end + 3);
  // Parameters, query and fragment are not part of the base.
  rest = rest.substr(0, std::min({rest.find('?'), rest.find('#'), rest.size()}));
  const auto path_start = rest.find('/');
  std::string host = path_start == std::string::npos ? rest : rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "" : rest.substr(path_start);
  if (auto semicolon = path.find(';'); semicolon != std::string::npos) path.resize(semicolon);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto first = path.find_first_not_of('/');
  path = first == std::string::npos ? "/v1" : "/" + path.substr(first);
  return scheme + "://" + host + path;
}

std::string model_list_address(const std::string& protocol, const std::string& base_url) {
  if (protocol == "anthropic") {
    std::string root = base_url.empty() ? std::string(llm::kAnthropicOfficialRoot) : base_url;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/v1/models";
  }
  return openai_models_base(base_url) + "/models";
}

std::vector<ModelItem> fetch_model_list(const ModelListRequest& request) {
  const std::string protocol = text::ascii_lower(text::strip(request.protocol));
  const std::string key = text::strip(request.api_key);
  const std::string base_url = text::strip(request.base_url);
  if (key.empty()) throw ModelListError(400, kModelListKeyRequired);
  const double timeout_seconds = std::max(1.0, static_cast<double>(request.timeout_ms == 0 ? 30000 : request.timeout_ms) / 1000.0);

  llm::HttpRequest http_request;
  http_request.method = "GET";
  http_request.url = model_list_address(protocol, base_url);
  http_request.timeout_seconds = timeout_seconds;
  if (protocol == "anthropic") {
    llm::set_header(http_request.headers, "x-api-key", key);
    llm::set_header(http_request.headers, "anthropic-version", "2023-06-01");
  } else {
    llm::set_header(http_request.headers, "Authorization", "Bearer " + key);
  }
  // The address quoted in a failure: its password stays out of the answer.
  const std::string address = text::hide_url_passwords(http_request.url);

  llm::HttpResponse response;
  try {
    llm::HttpClient client(llm::HttpClientOptions{.connect_timeout_seconds = timeout_seconds,
                                                  .read_timeout_seconds = timeout_seconds});
    response = client.send(http_request);
  } catch (const llm::HttpTransportError& error) {
    throw ModelListError(502, "连接上游失败：" + std::string(vellumor::text::error_text(error)) + "（请求 " + address +
                                  "）。若日志里出现连向 127.0.0.1 某端口，多为系统 HTTP 代理注入导致 TLS 异常；当前接口已禁用继承环境代理，"
                                  "请更新后端后重试。仍失败请检查本机防火墙/DNS。");
  } catch (const std::exception& error) {
    throw ModelListError(502, "拉取模型列表失败：" + std::string(vellumor::text::error_text(error)));
  }
  response.body = llm::redact_secret(response.body, key);
  if (response.status < 200 || response.status >= 300) {
    std::string body = one_line(response.body, 400);
    if (body.empty()) body = !response.reason.empty() ? response.reason : reason_of(response.status);
    throw ModelListError(502, "上游模型列表 HTTP " + std::to_string(response.status) + "：" + body + "（请求 " +
                                  address + "）");
  }
  auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    throw ModelListError(502, "上游未返回 JSON（请检查 Base URL 与协议是否匹配 OpenAI 兼容）。请求 URL：" + address +
                                  "。片段：" + one_line(response.body, 240));
  }
  if (!parsed.is_object()) {
    throw ModelListError(502, "拉取模型列表失败：answer is a JSON " + std::string(parsed.type_name()) + ", not an object");
  }
  std::vector<ModelItem> items;
  auto data = parsed.find("data");
  if (data != parsed.end() && data->is_array()) {
    for (const auto& entry : *data) {
      if (!entry.is_object()) continue;
      ModelItem item;
      item.id = as_text(entry.value("id", nlohmann::json()));
      item.name = item.id;
      item.owned_by = as_text(entry.value("owned_by", nlohmann::json()));
      items.push_back(std::move(item));
    }
  }
  return items;
}

}  // namespace vellumor::application
