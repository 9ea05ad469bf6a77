/*
 * Asks a provider for its models and returns them in one common form. fetch_model_list checks the
 * request, derives the listing address from protocol and base URL, sets the matching key header
 * and then reads page after page through read_model_page. Protocols other than "anthropic" and
 * "gemini" are handled as OpenAI-compatible and are read as a single page. Problems with the key,
 * the connection or the answer end in a ModelListError with a status and a message for the user.
 */
#include "application/llm_control/model_list_service.h"

#include <algorithm>
#include <optional>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/url_credentials.h"
#include "common/text/whole_message.h"
#include "infrastructure/llm/http/http_client.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/provider_settings.h"
#include "infrastructure/llm/secrets/key_mask.h"

namespace vellumor::application {

namespace {

std::string one_line(const std::string& text, std::size_t max_chars) {
  return text::replace_all(text::head(text, max_chars), "\n", " ");
}

// Accepts loosely typed answers: null becomes "", a string loses its quotes, and anything else is
// written as JSON, so the number 42 becomes "42".
std::string as_text(const nlohmann::json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Replaces a missing reason phrase, as HTTP/2 responses carry none. Other codes give an empty
// text.
std::string reason_of(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

// Normalises what a user typed. "host/v1/?x=1" gets the scheme https, loses its query and final
// slash and keeps the path /v1; a bare "host" gets /v1 added, while another path such as /api
// stays as given.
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
  // Several leading slashes shrink to one; a path with nothing else in it counts as absent.
  const auto first = path.find_first_not_of('/');
  path = first == std::string::npos ? "/v1" : "/" + path.substr(first);
  return scheme + "://" + host + path;
}

std::string model_list_address(const std::string& protocol, const std::string& base_url) {
  if (protocol == "anthropic") {
    std::string root = base_url.empty() ? std::string(llm::kAnthropicOfficialRoot) : base_url;
    while (!root.empty() && root.back() == '/') root.pop_back();
    // The slashes are gone by now, so "host", "host/v1" and "host/v1/" all lead to
    // "host/v1/models".
    if (text::ends_with(root, "/v1")) root.resize(root.size() - 3);
    return root + "/v1/models";
  }
  if (protocol == "gemini") {
    std::string base = base_url.empty() ? std::string(llm::kGeminiOfficialBase) : base_url;
    // find gives npos, the largest value, for a missing character; the smaller result is thus the
    // earlier of the two, and with neither present the whole text is kept.
    base = base.substr(0, std::min(base.find('?'), base.find('#')));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/models";
  }
  return openai_models_base(base_url) + "/models";
}

namespace {

// A server that keeps naming a next page must not keep the route waiting.
constexpr int kMostModelPages = 50;

// One page of a listing: its models and the query of the next page, if any.
struct ModelPage {
  std::vector<ModelItem> items;
  std::optional<std::string> next_query;
};

// Expects `page` to be an object, which the caller checks: value() throws on other JSON types. A
// missing or wrongly typed list gives no items and no error.
ModelPage read_model_page(const std::string& protocol, const nlohmann::json& page) {
  ModelPage read;
  if (protocol == "gemini") {
    // "models/gemini-2.0-flash": the id a request names is the part after "models/".
    if (auto models = page.find("models"); models != page.end() && models->is_array()) {
      for (const auto& entry : *models) {
        // Entries of another type are skipped, because value() below would throw on them.
        if (!entry.is_object()) continue;
        std::string id = as_text(entry.value("name", nlohmann::json()));
        if (id.starts_with("models/")) id = id.substr(7);
        if (id.empty()) continue;
        std::string name = as_text(entry.value("displayName", nlohmann::json()));
        read.items.push_back(ModelItem{id, name.empty() ? id : name, "google"});
      }
    }
    const std::string token = as_text(page.value("nextPageToken", nlohmann::json()));
    if (!token.empty()) read.next_query = "pageSize=1000&pageToken=" + llm::url_encode(token);
    return read;
  }
  if (auto data = page.find("data"); data != page.end() && data->is_array()) {
    for (const auto& entry : *data) {
      if (!entry.is_object()) continue;
      ModelItem item;
      item.id = as_text(entry.value("id", nlohmann::json()));
      item.name = item.id;
      item.owned_by = as_text(entry.value("owned_by", nlohmann::json()));
      read.items.push_back(std::move(item));
    }
  }
  if (protocol == "anthropic") {
    const auto more = page.find("has_more");
    const std::string last = as_text(page.value("last_id", nlohmann::json()));
    // Both signs are required: has_more must be a real true, and last_id must be there to continue
    // from.
    if (more != page.end() && more->is_boolean() && more->get<bool>() && !last.empty()) {
      read.next_query = "limit=1000&after_id=" + llm::url_encode(last);
    }
  }
  return read;
}

}  // namespace

std::vector<ModelItem> fetch_model_list(const ModelListRequest& request) {
  // Trimmed and lowercased, so " Gemini " selects the same branches as "gemini".
  const std::string protocol = text::ascii_lower(text::strip(request.protocol));
  const std::string key = text::strip(request.api_key);
  const std::string base_url = text::strip(request.base_url);
  if (key.empty()) throw ModelListError(400, kModelListKeyRequired);
  // Zero means the default of 30000 ms, which is 30 s. Small values are raised to one second: 200
  // ms would be 0.2 and becomes 1.0.
  const double timeout_seconds = std::max(
      1.0, static_cast<double>(request.timeout_ms == 0 ? 30000 : request.timeout_ms) / 1000.0);

  const std::string list_address = model_list_address(protocol, base_url);
  llm::HttpRequest http_request;
  http_request.method = "GET";
  http_request.timeout_seconds = timeout_seconds;
  if (protocol == "anthropic") {
    llm::set_header(http_request.headers, "x-api-key", key);
    llm::set_header(http_request.headers, "anthropic-version", "2023-06-01");
  } else if (protocol == "gemini") {
    // In a header, so that no address (nor a log line quoting it) holds the key.
    llm::set_header(http_request.headers, "x-goog-api-key", key);
  } else {
    llm::set_header(http_request.headers, "Authorization", "Bearer " + key);
  }
  // The address quoted in a failure: its password stays out of the answer.
  const std::string address = text::hide_url_passwords(list_address);
  llm::HttpClient client(llm::HttpClientOptions{.connect_timeout_seconds = timeout_seconds,
                                                .read_timeout_seconds = timeout_seconds});

  std::vector<ModelItem> items;
  // Asks for large pages from the start to keep the number of requests low. The OpenAI form is
  // requested without a query.
  std::optional<std::string> next_query =
      protocol == "anthropic" ? std::optional<std::string>("limit=1000")
      : protocol == "gemini"  ? std::optional<std::string>("pageSize=1000")
                              : std::nullopt;
  for (int page_number = 0; page_number < kMostModelPages; ++page_number) {
    http_request.url = list_address + (next_query ? "?" + *next_query : "");
    llm::HttpResponse response;
    try {
      response = client.send(http_request);
    } catch (const llm::HttpTransportError& error) {
      throw ModelListError(502, "连接上游失败：" + std::string(vellumor::text::error_text(error)) +
                                    "（请求 " + address +
                                    "）。若日志里出现连向 127.0.0.1 某端口，多为系统 HTTP "
                                    "代理注入导致 TLS 异常；当前接口已禁用继承环境代理，"
                                    "请更新后端后重试。仍失败请检查本机防火墙/DNS。");
    } catch (const std::exception& error) {
      throw ModelListError(
          502, "拉取模型列表失败：" + llm::redact_secret(vellumor::text::error_text(error), key));
    }
    // Done before the body is parsed or quoted, so an upstream that echoes the key cannot bring it
    // into a model name or an error text.
    response.body = llm::redact_secret(response.body, key);
    if (response.status < 200 || response.status >= 300) {
      std::string body = one_line(response.body, 400);
      // An empty body is replaced by the reason phrase sent, or else by the one known for the
      // status.
      if (body.empty())
        body = !response.reason.empty() ? response.reason : reason_of(response.status);
      throw ModelListError(502, "上游模型列表 HTTP " + std::to_string(response.status) + "：" +
                                    body + "（请求 " + address + "）");
    }
    // With exceptions off, invalid JSON comes back as a discarded value, which is tested next.
    auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      const char* hint = protocol == "anthropic" || protocol == "gemini"
                             ? "（请检查 Base URL 与协议是否匹配）"
                             : "（请检查 Base URL 与协议是否匹配 OpenAI 兼容）";
      throw ModelListError(502, std::string("上游未返回 JSON") + hint + "。请求 URL：" + address +
                                    "。片段：" + one_line(response.body, 240));
    }
    if (!parsed.is_object()) {
      throw ModelListError(502, "拉取模型列表失败：上游的回答是 JSON " +
                                    std::string(parsed.type_name()) + "，不是对象（请求 " +
                                    address + "）");
    }
    ModelPage page = read_model_page(protocol, parsed);
    // The items are taken over before the stop test, so those of the last page are included.
    for (auto& item : page.items) items.push_back(std::move(item));
    // A page that adds nothing yet names a next one would repeat forever.
    if (!page.next_query || page.items.empty() || page.next_query == next_query) return items;
    next_query = std::move(page.next_query);
  }
  // Reached when the page limit runs out; what was gathered is returned without an error. At 1000
  // entries a page that is up to 50000 models.
  return items;
}

}  // namespace vellumor::application
