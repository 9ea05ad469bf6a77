#pragma once

#include <string_view>

#include "interfaces/http/cors.h"
#include "interfaces/http/middleware.h"

// The service listens on loopback and has no login, so it must not answer
// what a web page elsewhere makes a browser send it.
namespace vellumor::http {

inline constexpr const char* kInvalidHost = "Invalid host header";
inline constexpr const char* kOriginNotAllowed = "Origin not allowed";

// True when a Host header names this service: "127.0.0.1", "localhost" or
// "[::1]" (any letter case) with `port`; without a port only when `port` is
// 80. An empty Host (HTTP/1.0 clients) is accepted: browsers always send one.
bool is_loopback_host(std::string_view host, int port);

// Refuses, in the error envelope:
//   - a Host that `is_loopback_host` refuses: 400 "Invalid host header"
//     (a page on a rebound host name reaches 127.0.0.1 but cannot change
//     the Host its browser sends);
//   - POST, PUT, PATCH and DELETE with an Origin header that `origins` does
//     not allow: 403 "Origin not allowed" (a cross-site form or fetch).
// Requests without an Origin (command-line clients, the desktop program's
// own checks) pass. Put it outermost, so it runs before anything else.
Middleware loopback_guard(int port, CorsPolicy origins);

}  // namespace vellumor::http
