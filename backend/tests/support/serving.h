#pragma once

#include <chrono>
#include <thread>

#include "interfaces/http/http_server.h"

// Serves `server` on a free loopback port from construction to the end of
// the scope; the routes must be mounted before. port() is 0 or less when no
// port could be bound, and then nothing is served.
class Serving {
 public:
  explicit Serving(vellumor::http::HttpServer& server)
      : server_(server), port_(server.bind_any_port()) {
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen(); });
    for (int waited = 0; waited < 2000 && !server_.is_running(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }

 private:
  vellumor::http::HttpServer& server_;
  const int port_;
  std::thread thread_;
};
