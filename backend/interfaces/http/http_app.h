#pragma once

#include <vector>

#include "interfaces/http/middleware.h"
#include "interfaces/http/router.h"

namespace vellumor::http {

// The request pipeline: middleware around the error handlers around the
// router. Built before the server starts, then read-only; `handle` may run
// on many threads at once.
//
//   HttpApp app;
//   app.router().mount("/api/v1", novels);
//   app.use(cors_middleware(policy));
//   app.use(loopback_guard(port, policy));   // added last: runs first
//   HttpServer server(app);
class HttpApp {
 public:
  HttpApp() = default;
  HttpApp(const HttpApp&) = delete;
  HttpApp& operator=(const HttpApp&) = delete;

  Router& router() { return router_; }
  const Router& router() const { return router_; }

  // Wraps everything added before it: the middleware added last sees the
  // request first and the answer last.
  void use(Middleware middleware);

  // Runs around the routes, inside the error handlers: unlike middleware it
  // sees a route's exception itself, to answer it or throw another in its
  // place (an HttpError the envelope then shows). One at most; set before
  // the server starts.
  void wrap_routes(Middleware wrapper);

  // Answers one request. Never throws: every failure, in a route or in a
  // middleware, is answered in the error envelope.
  Response handle(Request& request) const;

 private:
  Response run(std::size_t layer, Request& request) const;

  Router router_;
  Middleware route_wrapper_;
  std::vector<Middleware> middleware_;
};

}  // namespace vellumor::http
