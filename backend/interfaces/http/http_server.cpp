#include "interfaces/http/http_server.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "interfaces/http/error_envelope.h"
#include "interfaces/http/http_app.h"
#include "interfaces/http/query_text.h"

namespace vellumor::http {

namespace {

const std::shared_ptr<spdlog::logger>& server_log() {
  static const auto log = logging::get_logger("interfaces.http.server");
  return log;
}

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The connections accepted on a port, by the client's port (every client
// comes from loopback, so the port names the connection).
//
// The library closes a kept connection only when its idle time runs out, so
// a stop waits that long (5 s) whenever a client, such as the desktop page,
// keeps one open; the desktop program kills the backend 3 s after asking it
// to stop, before the queued writes are drained. At a stop the read side of
// every idle connection is shut, which ends it at once. A connection with a
// request under way is left alone: the library sees a shut read side as a
// client gone and would not send the answer.
class AcceptedConnections {
 public:
  // A request has begun on the connection from `client_port`. False when its
  // connection was already ended: the request must not run, as its answer
  // could not be sent.
  bool begin(int client_port) {
    std::lock_guard lock(mu_);
    if (ended_.count(client_port) > 0) return false;
    busy_.insert(client_port);
    return true;
  }
  // The answer has been sent.
  void end(int client_port) {
    std::lock_guard lock(mu_);
    busy_.erase(client_port);
  }
  void end_idle(int port) {
    if (port <= 0) return;
    std::lock_guard lock(mu_);
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return;
    while (const dirent* entry = ::readdir(fds)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
      int type = 0;
      socklen_t type_length = sizeof(type);
      if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 ||
          type != SOCK_STREAM) {
        continue;
      }
      sockaddr_storage local{};
      sockaddr_storage peer{};
      socklen_t local_length = sizeof(local);
      socklen_t peer_length = sizeof(peer);
      // The listening socket has no peer; connections this process opened
      // to others have another local port.
      if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
          ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
          port_of(local) != port) {
        continue;
      }
      const int client_port = port_of(peer);
      if (busy_.count(client_port) > 0) continue;
      ended_.insert(client_port);
      ::shutdown(static_cast<int>(fd), SHUT_RD);
    }
    ::closedir(fds);
  }

 private:
  std::mutex mu_;
  std::set<int> busy_;   // Guarded by mu_.
  std::set<int> ended_;  // Guarded by mu_.
};

// Sends event-stream bytes straight to the socket, one chunk per write.
class SocketEventSink : public EventSink {
 public:
  SocketEventSink(httplib::DataSink& sink, const std::atomic<bool>& stopping)
      : sink_(sink), stopping_(stopping) {}

  bool write(std::string_view bytes) override {
    if (failed_ || stopping_.load()) return false;
    if (!sink_.write(bytes.data(), bytes.size())) failed_ = true;
    return !failed_;
  }

  bool is_open() const override {
    return !failed_ && !stopping_.load() && (!sink_.is_writable || sink_.is_writable());
  }

 private:
  httplib::DataSink& sink_;
  const std::atomic<bool>& stopping_;
  bool failed_ = false;
};

Request to_request(const httplib::Request& raw) {
  Request request;
  request.method = raw.method;
  request.path = raw.path;
  const std::string_view target = raw.target;
  const std::size_t question = target.find('?');
  request.raw_path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    request.query_string = std::string(query);
    request.query_pairs = parse_query_text(query);
  }
  for (const auto& [name, value] : raw.headers) request.headers.add(name, value);
  request.body = raw.body;
  request.remote_addr = raw.remote_addr;
  request.remote_port = raw.remote_port;
  return request;
}

constexpr std::size_t kCompressLimitBytes = 32 * 1024;

void write_response(Response&& answer, httplib::Response& out, const std::atomic<bool>& stopping) {
  out.status = answer.status;
  std::string content_type;
  for (const auto& [name, value] : answer.headers.entries()) {
    if (equals_ignore_case(name, "content-type")) {
      content_type = value;
    } else {
      out.set_header(name, value);
    }
  }
  if (answer.producer) {
    out.set_chunked_content_provider(content_type, [producer = std::move(answer.producer), &stopping](
                                                       std::size_t, httplib::DataSink& sink) {
      SocketEventSink events(sink, stopping);
      try {
        producer(events);
      } catch (const std::exception& error) {
        VLOG_ERROR(server_log(), "事件流异常结束: {}", error.what());
      } catch (...) {
        VLOG_ERROR(server_log(), "事件流异常结束");
      }
      sink.done();
      return true;
    });
  } else if (answer.body.size() >= kCompressLimitBytes) {
    // Large bodies (the UI's script bundle) go out as they are: compressing
    // them per request costs far more than sending them over loopback.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    out.set_content_provider(body->size(), content_type.c_str(),
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, std::min(length, body->size() - offset));
                               return true;
                             });
  } else if (!answer.body.empty() || !content_type.empty()) {
    out.set_content(std::move(answer.body), content_type.c_str());
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpApp& app_ref, ServerOptions server_options)
      : app(app_ref), options(std::move(server_options)) {}

  const HttpApp& app;
  ServerOptions options;
  httplib::Server server;
  std::atomic<bool> stopping{false};
  AcceptedConnections connections;
  std::mutex run_mu;                         // orders `listen` against `stop`
  bool listen_entered = false;               // guarded by run_mu
  std::atomic<bool> listen_finished{false};
  int port = -1;
  socket_t listen_socket = INVALID_SOCKET;  // set while binding

  // The HTTP library listens with a queue of 5, so a burst of new connections
  // (a UI opening its streams, a load of clients) gets some refused or left
  // unanswered. Listening again on the bound socket widens the queue.
  void widen_backlog() const {
    if (listen_socket != INVALID_SOCKET) ::listen(listen_socket, options.listen_backlog);
  }

  void serve(const httplib::Request& raw, httplib::Response& out) {
    Response answer;
    try {
      Request request = to_request(raw);
      answer = app.handle(request);
    } catch (...) {
      answer = error_response(std::current_exception());
    }
    write_response(std::move(answer), out, stopping);
  }
};

HttpServer::HttpServer(const HttpApp& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
  httplib::Server& server = impl_->server;
  const std::size_t threads = impl_->options.thread_count;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Only SO_REUSEADDR: with SO_REUSEPORT a second process could bind the
  // same port and take a share of the connections.
  Impl* owner = impl_.get();
  server.set_socket_options([owner](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
    owner->listen_socket = sock;
  });
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(impl_->options.payload_max_bytes);
  server.set_keep_alive_timeout(impl_->options.keep_alive_timeout_s);
  server.set_read_timeout(impl_->options.read_timeout_s, 0);
  server.set_write_timeout(impl_->options.write_timeout_s, 0);

  Impl* impl = impl_.get();
  const auto handler = [impl](const httplib::Request& raw, httplib::Response& out) { impl->serve(raw, out); };
  // Every path, also one whose decoded form holds a line break (".*" would
  // leave those to the library's bare 404).
  const char* kEverything = R"([\s\S]*)";
  server.Get(kEverything, handler);
  server.Post(kEverything, handler);
  server.Put(kEverything, handler);
  server.Patch(kEverything, handler);
  server.Delete(kEverything, handler);
  server.Options(kEverything, handler);

  // A request without Content-Length or Transfer-Encoding has no body
  // (HTTP/1.1), but the library waits for one until the read timeout and then
  // answers 400: a bare `curl -X POST .../internal/shutdown` would hang. Such
  // requests are answered before the library starts reading.
  server.set_pre_routing_handler([impl](const httplib::Request& raw, httplib::Response& out) {
    if (!impl->connections.begin(raw.remote_port)) {
      out.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool may_carry_body = raw.method == "POST" || raw.method == "PUT" || raw.method == "PATCH" ||
                                raw.method == "DELETE";
    if (!may_carry_body || raw.has_header("Content-Length") || raw.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    impl->serve(raw, out);
    return httplib::Server::HandlerResponse::Handled;
  });

  // One access line per answered request, in the access format of the log:
  //   127.0.0.1:51234 - "GET /health HTTP/1.1" 200
  // The target is logged as the client sent it (still escaped), so a decoded
  // line break can never forge a log line.
  server.set_logger([impl](const httplib::Request& raw, const httplib::Response& out) {
    impl->connections.end(raw.remote_port);
    static const auto access = logging::get_access_logger();
    VLOG_INFO(access, "{}:{} - \"{} {} {}\" {}", raw.remote_addr, raw.remote_port, raw.method, raw.target,
              raw.version, out.status);
  });

  // Failures the HTTP library answers itself (malformed request, body too
  // large) come without a body: give them the envelope too.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& out) {
        if (!out.body.empty() || out.status < 400) return httplib::Server::HandlerResponse::Unhandled;
        const std::string reason(reason_phrase(out.status));
        Response answer = http_error_response(out.status, reason.empty() ? "Error" : reason);
        out.set_content(answer.body, "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& out, std::exception_ptr error) {
    Response answer = error_response(error);
    out.status = answer.status;
    out.set_content(answer.body, "application/json");
  });
}

HttpServer::~HttpServer() {
  if (impl_->server.is_running()) stop();
}

bool HttpServer::bind(int port) {
  if (!impl_->server.bind_to_port(impl_->options.host, port)) return false;
  impl_->port = port;
  impl_->widen_backlog();
  return true;
}

int HttpServer::bind_any_port() {
  const int port = impl_->server.bind_to_any_port(impl_->options.host);
  impl_->port = port > 0 ? port : -1;
  if (port > 0) impl_->widen_backlog();
  return impl_->port;
}

int HttpServer::port() const { return impl_->port; }

bool HttpServer::listen() {
  {
    std::lock_guard lock(impl_->run_mu);
    if (impl_->stopping.load()) return false;
    impl_->listen_entered = true;
  }
  const bool served = impl_->server.listen_after_bind();
  impl_->listen_finished = true;
  return served;
}

void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->run_mu);
    impl_->stopping = true;
    // Not listening yet: `listen` sees the flag and returns at once.
    if (!impl_->listen_entered) return;
  }
  // The library's stop does nothing until its accept loop runs, so a stop
  // that comes just as `listen` begins (a signal during start-up) would be
  // lost and the loop would run for ever: wait for the loop, then stop it.
  while (!impl_->server.is_running() && !impl_->listen_finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
  impl_->connections.end_idle(impl_->port);
}

bool HttpServer::is_running() const { return impl_->server.is_running(); }

}  // namespace vellumor::http
