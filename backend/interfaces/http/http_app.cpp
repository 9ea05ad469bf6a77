#include "interfaces/http/http_app.h"

#include "interfaces/http/error_envelope.h"

namespace vellumor::http {

void HttpApp::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void HttpApp::wrap_routes(Middleware wrapper) { route_wrapper_ = std::move(wrapper); }

// Layer n is the middleware added last; layer 0 is the router inside the
// error handlers, so every middleware sees failures of the routes as
// envelopes (and adds its headers to them).
Response HttpApp::run(std::size_t layer, Request& request) const {
  if (layer == 0) {
    if (!route_wrapper_)
      return answer_errors(request, [this](Request& inner) { return router_.dispatch(inner); });
    const Next dispatch = [this](Request& inner) { return router_.dispatch(inner); };
    return answer_errors(request, [&](Request& inner) { return route_wrapper_(inner, dispatch); });
  }
  const Next next = [this, layer](Request& inner) { return run(layer - 1, inner); };
  return answer_errors(request,
                       [&](Request& inner) { return middleware_[layer - 1](inner, next); });
}

Response HttpApp::handle(Request& request) const { return run(middleware_.size(), request); }

}  // namespace vellumor::http
