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
  const bool loopback_name = equals_ignore_case(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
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
    const bool preflight = request.method == "OPTIONS" && request.headers.has("access-control-request-method");
    if (!preflight) {
      const auto origin = request.headers.find("origin");
      if (origin && !origins.allows(*origin)) throw HttpError(403, kOriginNotAllowed);
    }
    return next(request);
  };
}

namespace {

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or "".
std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
  }
  return {};
}

// The address the client asked for, without its `token` parameters. Only a
// path: a redirect never names a host, and a leading "//" would.
std::string clean_address(const Request& request) {
  std::string_view path = request.raw_path.empty() ? std::string_view(request.path) : request.raw_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string location = "/" + std::string(path);
  std::string query;
  std::string_view rest = request.query_string;
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == kApiTokenQuery || part.starts_with(std::string(kApiTokenQuery) + "=")) continue;
    if (!query.empty()) query += '&';
    query += part;
  }
  if (!query.empty()) location += "?" + query;
  return location;
}

// The health check is open to every local caller: the path /health with any
// query, however it is spelled (a trailing slash, doubled slashes, another
// letter case), so that one rule decides and every spelling gets the same
// answer.
bool names_health(std::string_view path) {
  std::string folded;
  for (const char c : path) {
    if (c == '/' && !folded.empty() && folded.back() == '/') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (folded.size() > 1 && folded.back() == '/') folded.pop_back();
  return folded == "/health";
}

}  // namespace

std::string api_token_cookie_name(int port) { return "vellumor_token_" + std::to_string(port); }

Middleware api_token_guard(std::string token, int port) {
  return [token = std::move(token), cookie = api_token_cookie_name(port)](Request& request, const Next& next) {
    if (names_health(request.path)) {
      request.path = "/health";
      request.raw_path.clear();
      return next(request);
    }
    if (security::token_matches(request.headers.get("x-vellumor-token"), token) ||
        security::token_matches(cookie_value(request.headers.get("cookie"), cookie), token)) {
      return next(request);
    }
    const bool page_load = request.method == "GET" || request.method == "HEAD";
    if (const auto given = request.raw_query(kApiTokenQuery); page_load && given) {
      if (!security::token_matches(*given, token)) throw HttpError(401, kMissingApiToken);
      Response response = Response::redirect(clean_address(request), 303);
      response.headers.add("Set-Cookie", cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      response.headers.set("Cache-Control", "no-store");
      return response;
    }
    throw HttpError(401, kMissingApiToken);
  };
}

}  // namespace vellumor::http
