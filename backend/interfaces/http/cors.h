#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/http/middleware.h"

// Which browser origins may call the service, and the cross-origin headers
// that tell a browser so.
namespace vellumor::http {

// The UI development server, allowed only in development builds.
inline constexpr std::string_view kDevServerOrigins[] = {"http://localhost:5173",
                                                         "http://127.0.0.1:5173"};

struct CorsPolicy {
  bool allows_any = false;           // "*": every origin
  std::vector<std::string> origins;  // exact origins otherwise

  bool allows(std::string_view origin) const;

  // The configured origins (the settings' `cors_origins`: the desktop page's
  // origin unless CORS_ORIGINS names others; an item "*" allows every
  // origin), always with the service's own origins on `port`
  // ("http://127.0.0.1:<port>", "http://localhost:<port>"), and the
  // development server's when asked.
  static CorsPolicy for_service(const std::vector<std::string>& configured, int port,
                                bool include_dev_server = false);
};

// Cross-origin handling: answers preflight requests (200 "OK", or 400
// "Disallowed CORS origin" / "... method"), and adds
// Access-Control-Allow-Origin (with "Vary: Origin") to answers for allowed
// origins. Every method and request header is allowed; credentials are not.
// A request from a refused origin is still served, only without the header;
// the loopback guard is what refuses state-changing ones.
Middleware cors_middleware(CorsPolicy policy);

}  // namespace vellumor::http
