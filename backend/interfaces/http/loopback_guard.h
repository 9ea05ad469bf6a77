#pragma once

#include <functional>
#include <string>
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
//   - any request but a CORS preflight with an Origin header that `origins`
//     does not allow: 403 "Origin not allowed" (a cross-site form, fetch or
//     event source: a GET stream starts model calls as a POST does, and a
//     GET reads manuscripts). Preflights are the CORS middleware's to answer.
// Requests without an Origin (command-line clients, the desktop program's
// own checks) pass. Put it outermost, so it runs before anything else.
Middleware loopback_guard(int port, CorsPolicy origins);

// Every user of the machine can reach a loopback port; only the owner can
// read the data folder. The token guard lets through the requests that show
// the token kept there.
inline constexpr const char* kApiTokenHeader = "X-Vellumor-Token";
inline constexpr const char* kApiTokenQuery = "token";
inline constexpr const char* kMissingApiToken =
    "访问令牌缺失或不正确：请用启动时给出的完整地址（带 ?token=）打开笺舟，"
    "或在请求头 X-Vellumor-Token 中附上数据文件夹里 api_token 文件中的令牌。";

// True for a path of the UI's own files: "/", "/assets/...", the UI's
// client-side routes ("/book/...", "/debug/...") and a file at the top of
// the UI folder ("/favicon.png"). They are the same for every install and
// carry no data, so they need no token; the page takes the token from its
// first address ("?token=") and keeps it where only its own origin reads it.
bool is_ui_file_path(std::string_view path);

// Lets a request through when it carries `token` in the X-Vellumor-Token
// header, or, for an event stream (a GET asking for text/event-stream: a
// browser's event source cannot set a header), in its `token` query. GET and
// HEAD of UI file paths pass without a token, but one showing a wrong `token`
// query is refused at once, so the author learns it on opening the page.
// So do GET and HEAD of any other path `serves_page` says the UI answers (an
// address no route takes, which the page shows as not found), under the same
// rule for a `token` query.
// Anything else is refused with 401 and `kMissingApiToken`, except "/health",
// which readiness checks ask before they know the token.
// No cookie is ever set: browsers send a host's cookies to every port of
// it, so any other web server on 127.0.0.1 the author visits would get it.
// Put it inside the CORS middleware: preflights carry no header of their own.
Middleware api_token_guard(std::string token, std::function<bool(const Request&)> serves_page = {});

}  // namespace vellumor::http
