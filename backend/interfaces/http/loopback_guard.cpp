#include "interfaces/http/loopback_guard.h"

#include <charconv>

#include "interfaces/http/headers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::http {

namespace {

bool is_state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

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
    if (is_state_changing(request.method)) {
      const auto origin = request.headers.find("origin");
      if (origin && !origins.allows(*origin)) throw HttpError(403, kOriginNotAllowed);
    }
    return next(request);
  };
}

}  // namespace vellumor::http
