#include "interfaces/http/loopback_guard.h"

#include <charconv>

#include "infrastructure/security/api_token.h"
#include "interfaces/http/headers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::http {

bool is_loopback_host(std::string_view host, int port) {
  if (host.empty()) return true;
  std::string_view name = host;
  std::string_view port_text;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    if (port_text.empty()) return false;
  }
  const bool loopback_name =
      equals_ignore_case(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
  if (!loopback_name) return false;
  if (port_text.empty() && host.back() != ':') return port == 80;
  int given_port = -1;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), given_port);
  return error == std::errc() && end == port_text.data() + port_text.size() && given_port == port;
}

Middleware loopback_guard(int port, CorsPolicy origins) {
  return [port, origins = std::move(origins)](Request& request, const Next& next) {
    if (!is_loopback_host(request.headers.get("host"), port)) throw HttpError(400, kInvalidHost);
    const bool preflight =
        request.method == "OPTIONS" && request.headers.has("access-control-request-method");
    if (!preflight) {
      const auto origin = request.headers.find("origin");
      if (origin && !origins.allows(*origin)) throw HttpError(403, kOriginNotAllowed);
    }
    return next(request);
  };
}

bool is_ui_file_path(std::string_view path) {
  if (path == "/" || path.starts_with("/assets/") || path.starts_with("/book/") ||
      path.starts_with("/debug/")) {
    return true;
  }
  // "/favicon.png", "/architecture.html": one segment with a file name. No
  // API route is a single segment with a dot.
  const std::string_view name = path.substr(1);
  return path.starts_with('/') && !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('.') != std::string_view::npos;
}

namespace {

// The health check is open to every local caller: the path /health with any
// query, however it is spelled (a trailing slash, doubled slashes, another
// letter case), so that one rule decides and every spelling gets the same
// answer. Every request asks, so the path is compared as it is folded,
// without a copy.
bool names_health(std::string_view path) {
  constexpr std::string_view kHealth = "/health";
  std::size_t matched = 0;  // of kHealth, by the folded path so far
  char last = '\0';         // the folded path's last character
  for (const char c : path) {
    if (c == '/' && last == '/') continue;
    const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    last = folded;
    // A slash past the name may only end the path; anything else is no match.
    if (matched == kHealth.size() && folded == '/') {
      ++matched;
      continue;
    }
    if (matched >= kHealth.size() || kHealth[matched] != folded) return false;
    ++matched;
  }
  return matched == kHealth.size() || matched == kHealth.size() + 1;
}

// A second token header is refused, not read past: which of two values a
// server (or a proxy in front of it) takes is not fixed, so the first one
// alone proves nothing.
constexpr const char* kTwoApiTokens =
    "请求带有多个 X-Vellumor-Token 请求头，请只附上一个令牌后重试。";

std::size_t token_header_count(const Request& request) {
  std::size_t count = 0;
  for (const auto& [name, value] : request.headers.entries()) {
    if (equals_ignore_case(name, kApiTokenHeader)) ++count;
  }
  return count;
}

}  // namespace

Middleware api_token_guard(std::string token, std::function<bool(const Request&)> serves_page) {
  return [token = std::move(token), serves_page = std::move(serves_page)](Request& request,
                                                                          const Next& next) {
    if (names_health(request.path)) {
      request.path = "/health";
      request.raw_path.clear();
      return next(request);
    }
    if (token_header_count(request) > 1) throw HttpError(401, kTwoApiTokens);
    if (security::token_matches(
            request.headers.find("x-vellumor-token").value_or(std::string_view()), token)) {
      return next(request);
    }
    const bool read = request.method == "GET" || request.method == "HEAD";
    const auto given = request.raw_query(kApiTokenQuery);
    if (read && (is_ui_file_path(request.path) || (serves_page && serves_page(request)))) {
      if (given && !security::token_matches(*given, token)) throw HttpError(401, kMissingApiToken);
      return next(request);
    }
    const bool event_stream =
        request.method == "GET" &&
        request.headers.get("accept").find("text/event-stream") != std::string_view::npos;
    if (event_stream && given && security::token_matches(*given, token)) return next(request);
    throw HttpError(401, kMissingApiToken);
  };
}

}  // namespace vellumor::http
