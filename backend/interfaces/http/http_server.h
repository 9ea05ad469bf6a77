#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vellumor::http {

class HttpApp;

struct ServerOptions {
  std::string host = "127.0.0.1";  // loopback only: the service has no login
  // Requests answered at once (idle and half-sent connections hold none; an
  // event stream, once answered, goes on on a thread of its own). Every
  // worker inside a request holds a database reader (schema, page cache) and
  // draws on the allocator's shared arenas, so under a crowd of clients the
  // memory and the lock waits follow this number, not the cores that do the
  // work. It stays above the requests that wait on a model at once (an
  // author's page asks a few). Under 200 saving authors the single writer
  // sets the pace: eight workers kept the peak some 10 MB below sixteen, at
  // the price of a slower p99 (measured on a machine shared with other
  // builds, where a run's request count varied by a quarter either way).
  std::size_t thread_count = 8;
  // Workers for long work alone (routes marked runs_long: exports, model
  // calls answered whole, analyses), beside the ones above: as many of
  // those as all of the workers were before, so long work runs no slower,
  // and however much of it waits, short requests keep their own workers.
  // Long work beyond this waits for one of them, holding no worker.
  std::size_t long_thread_count = 8;
  std::size_t payload_max_bytes = 64u << 20;  // larger bodies get 413
  int keep_alive_timeout_s = 5;               // idle time before a kept connection closes
  int header_timeout_s = 10;                  // the whole request head must arrive within this
  int read_timeout_s = 10;                    // longest wait for the next bytes of a body
  int write_timeout_s = 30;   // a client that takes no answer bytes for this is dropped
  int listen_backlog = 1024;  // connections waiting to be accepted
  // Runs on the worker after each answer is made (a stream's once it ends),
  // to hand back what the worker holds only for a request.
  std::function<void()> after_request;
};

// Serves an HttpApp over HTTP/1.1. One thread reads every connection without
// blocking and hands only complete requests to a pool of workers, so clients
// that send slowly or not at all hold no worker; answers the socket cannot
// take at once are finished by that thread too. A worker goes on with its
// connection's next request only when it arrives whole at once. Long work
// (Route::runs_long) has workers of its own; an event stream gets a thread
// of its own for its whole life.
//
//   HttpServer server(app, options);
//   if (!server.bind(8005)) return 1;
//   server.listen();            // blocks until stop()
//
// `stop` may be called from any thread (a signal watcher, a route's
// background thread); the other calls belong to the thread that owns the
// server.
class HttpServer {
 public:
  // `app` must outlive the server. Stop the server and let `listen` return
  // before destroying it.
  explicit HttpServer(const HttpApp& app, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; false when the port cannot be had.
  bool bind(int port);
  // Binds a free port chosen by the system; returns it, or -1.
  int bind_any_port();
  int port() const;

  // Serves until `stop`; returns false when serving could not start or a
  // stop came first. REQUIRES: a successful bind.
  bool listen();

  // Stops accepting connections and closes every event stream (their sinks
  // report the client gone); `listen` returns once running requests end. A
  // stop before or while `listen` begins is never lost.
  void stop();

  bool is_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumor::http
