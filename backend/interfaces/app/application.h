#pragma once

#include <memory>

#include "interfaces/app/app_context.h"
#include "interfaces/http/http_app.h"

// The backend's HTTP application: static UI files, cross-origin rules, the
// error envelope, the fixed route table, the system endpoints and the UI
// fallback. Which optional endpoints exist (assets, favicon, fallback) is
// decided once, when it is built.
namespace vellumor::interfaces {

class Application {
 public:
  explicit Application(AppContext context);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const http::HttpApp& http_app() const { return http_app_; }
  std::size_t route_count() const { return http_app_.router().route_count(); }
  const AppContext& context() const { return context_; }

 private:
  AppContext context_;
  http::HttpApp http_app_;
};

// Builds the application in its fixed order.
std::unique_ptr<Application> create_app(AppContext context);

}  // namespace vellumor::interfaces
