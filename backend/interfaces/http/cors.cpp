/*
 * Decides which cross-origin headers a response carries. A request without an Origin header passes
 * through untouched, a preflight is answered here without reaching the next handler, and any other
 * request is handled first and has its headers added on the way back. The policy is fixed when the
 * middleware is created and is only read afterwards.
 */
#include "interfaces/http/cors.h"

#include <algorithm>

namespace vellumor::http {

namespace {

// Must list the same methods as the array in `preflight`, which does the actual check.
constexpr const char* kAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr const char* kMaxAgeSeconds = "600";

// Extends an existing value instead of replacing it: "Accept-Encoding" becomes "Accept-Encoding,
// Origin". Without this, a cache could give one origin's answer to another.
void add_vary_origin(Headers& headers) {
  const auto vary = headers.find("vary");
  if (!vary) {
    headers.set("Vary", "Origin");
  } else if (vary->find("Origin") == std::string_view::npos) {
    headers.set("Vary", std::string(*vary) + ", Origin");
  }
}

Response preflight(const CorsPolicy& policy, const Request& request, std::string_view origin) {
  Headers headers;
  // Both checks run before the answer is chosen, so a request failing both gets "Disallowed CORS
  // origin, method".
  std::vector<std::string> failures;
  if (policy.allows_any) {
    headers.set("Access-Control-Allow-Origin", "*");
  } else {
    // Set for refused origins too, because the refusal depends on the origin just as much.
    headers.set("Vary", "Origin");
    if (policy.allows(origin)) {
      headers.set("Access-Control-Allow-Origin", origin);
    } else {
      failures.emplace_back("origin");
    }
  }
  headers.set("Access-Control-Allow-Methods", kAllowMethods);
  headers.set("Access-Control-Max-Age", kMaxAgeSeconds);
  const std::string method = request.headers.get("access-control-request-method");
  const char* kMethods[] = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
  // The comparison is exact, so "get" in lower case is refused.
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    failures.emplace_back("method");
  }
  if (const auto requested = request.headers.find("access-control-request-headers")) {
    headers.set("Access-Control-Allow-Headers", *requested);
  }
  Response response;
  if (failures.empty()) {
    response = Response::text("OK");
  } else {
    std::string text = "Disallowed CORS ";
    for (std::size_t idx = 0; idx < failures.size(); ++idx) {
      if (idx > 0) text += ", ";
      text += failures[idx];
    }
    response = Response::text(text, "text/plain; charset=utf-8", 400);
  }
  // Copied last because either branch above assigns a new response, which would drop headers set
  // earlier. The 400 answer carries them as well.
  for (const auto& [name, value] : headers.entries()) response.headers.set(name, value);
  return response;
}

}  // namespace

bool CorsPolicy::allows(std::string_view origin) const {
  if (allows_any) return true;
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

CorsPolicy CorsPolicy::for_service(const std::vector<std::string>& configured, int port,
                                   bool include_dev_server) {
  CorsPolicy policy;
  for (const std::string& origin : configured) {
    if (origin == "*") {
      policy.allows_any = true;
    } else if (!origin.empty()) {
      policy.origins.push_back(origin);
    }
  }
  policy.origins.push_back("http://127.0.0.1:" + std::to_string(port));
  policy.origins.push_back("http://localhost:" + std::to_string(port));
  if (include_dev_server) {
    for (std::string_view origin : kDevServerOrigins) policy.origins.emplace_back(origin);
  }
  return policy;
}

Middleware cors_middleware(CorsPolicy policy) {
  return [policy = std::move(policy)](Request& request, const Next& next) {
    const auto origin_header = request.headers.find("origin");
    if (!origin_header) return next(request);
    // Copied because the request is passed on as mutable, and the origin is still needed after the
    // handler returns.
    const std::string origin(*origin_header);
    // An OPTIONS request without the second header is an ordinary one and goes to the handler.
    if (request.method == "OPTIONS" && request.headers.has("access-control-request-method")) {
      return preflight(policy, request, origin);
    }
    Response response = next(request);
    if (policy.allows_any) {
      // The answer is the same for all origins here, so it needs no Vary entry.
      response.headers.set("Access-Control-Allow-Origin", "*");
    } else if (policy.allows(origin)) {
      response.headers.set("Access-Control-Allow-Origin", origin);
      add_vary_origin(response.headers);
    }
    return response;
  };
}

}  // namespace vellumor::http
