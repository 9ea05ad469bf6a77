#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "infrastructure/runtime/channel/frame_transport.h"
#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::runtime {

// A request that could not be answered: the channel is closed, the answer did
// not come in time, or the other side failed the request (its error text).
class ChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One end of the private channel between the backend and its worker. Frames
// are JSON objects whose "k" names their kind (FRAMES.md); a reader thread
// hands each arriving frame to the handler registered for its kind, in arrival
// order. Requests ("req") carry an id and are answered ("ans") by the other
// side's request handler for their "op".
//
// Thread safety: post() and request() may be called from any thread, except
// that request() must not be called from a handler (the reader thread would
// wait for itself). Handlers run on the reader thread, one at a time.
class ChannelEndpoint {
 public:
  using FrameHandler = std::function<void(const Json& frame)>;
  // Returns the answer's value; an exception answers the request as failed.
  using RequestHandler = std::function<Json(const Json& body)>;

  static constexpr std::chrono::milliseconds kDefaultRequestTimeout{10000};

  // `name` appears in log lines ("backend", "worker").
  ChannelEndpoint(std::unique_ptr<FrameTransport> transport, std::string name);
  ChannelEndpoint(const ChannelEndpoint&) = delete;
  ChannelEndpoint& operator=(const ChannelEndpoint&) = delete;
  // Closes the transport and joins the reader.
  ~ChannelEndpoint();

  // Registration. REQUIRES: before start().
  void on_frame(std::string kind, FrameHandler handler);
  void on_request(std::string op, RequestHandler handler);
  // Runs once on the reader thread when the channel ends (peer gone or closed).
  void on_closed(std::function<void()> handler);

  // Starts the reader thread.
  void start();

  // Sends a one-way frame. False when the channel is closed.
  bool post(const Json& frame);

  // Sends a request and waits for its answer's value. Throws ChannelError.
  Json request(std::string_view op, Json body,
               std::chrono::milliseconds timeout = kDefaultRequestTimeout);

  // Closes the transport: the peer sees the end, the reader stops, waiting
  // requests fail. Idempotent.
  void close();

  // close(), then waits for the reader thread to end, so no handler runs any
  // more. The owner of the handlers' state calls it before that state goes.
  // A call on the reader thread itself only closes.
  void close_and_join();

  // Waits until the reader has seen the end of the channel (every frame before
  // it handled). True when it has.
  bool wait_closed(std::chrono::milliseconds timeout);

  bool is_open() const { return open_.load(); }

 private:
  struct PendingCall;

  void read_loop();
  void dispatch(Json& frame);
  void answer(std::uint64_t id, const Json& body);
  void fail_pending(const std::string& reason);

  // Immutable after start().
  const std::unique_ptr<FrameTransport> transport_;
  const std::string name_;
  std::map<std::string, FrameHandler, std::less<>> frame_handlers_;
  std::map<std::string, RequestHandler, std::less<>> request_handlers_;
  std::function<void()> closed_handler_;

  std::atomic<bool> open_{true};
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex join_mu_;  // guards reader_ between start() and its join
  std::thread reader_;  // Guarded by join_mu_.

  std::mutex mu_;
  std::condition_variable reader_done_cv_;
  std::map<std::uint64_t, std::shared_ptr<PendingCall>> pending_;  // Guarded by mu_.
  bool reader_done_ = false;                                       // Guarded by mu_.
  bool started_ = false;                                           // Guarded by mu_.
};

}  // namespace vellumor::runtime
