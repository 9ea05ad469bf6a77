#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/http/middleware.h"

// Which browser origins may call the service, and the cross-origin headers
// that tell a browser so.
namespace vellumor::http {

// The origin of the desktop program's page (its embedded-asset scheme).
inline constexpr std::string_view kDesktopOrigin = "vellumor://app";
// The UI development server, allowed only in development builds.
inline constexpr std::string_view kDevServerOrigins[] = {"http://localhost:5173",
                                                         "http://127.0.0.1:5173"};

struct CorsPolicy {
  bool allows_any = false;           // "*": every origin
  std::vector<std::string> origins;  // exact origins otherwise

  bool allows(std::string_view origin) const;

  // The desktop page and the service's own origins on `port`
  // ("http://127.0.0.1:<port>", "http://localhost:<port>"), plus the
  // development server when asked.
  static CorsPolicy defaults(int port, bool include_dev_server = false);

  // From the text of `CORS_ORIGINS`: items split at ",", trimmed, empty
  // ones dropped, "*" meaning every origin. Unset or nothing left gives
  // `defaults(port, include_dev_server)`: a page from anywhere else may not
  // drive a service that has no login.
  static CorsPolicy from_setting(std::optional<std::string_view> cors_origins, int port,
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
