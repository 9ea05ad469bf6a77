/*
 * Carries JSON messages over a frame transport, both one-way frames and requests with answers,
 * using one reader thread per endpoint. Callers send from their own threads, while the reader
 * parses each arriving frame and completes a waiting call, runs a request handler and posts its
 * reply, or runs a frame handler. A call and its answer meet in pending_ under mu_, matched by id.
 * The handler maps are read without a lock, so registration has to finish before start().
 */
#include "infrastructure/runtime/channel/channel_endpoint.h"

#include <future>
#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {

// Shared by the waiting caller and the reader, so a caller that times out can leave while the
// reader still completes the promise.
struct ChannelEndpoint::PendingCall {
  std::promise<Json> answer;
};

namespace {

constexpr const char* kRequestKind = "req";
constexpr const char* kAnswerKind = "ans";

std::string encode_frame(const Json& frame) {
  // Bad UTF-8 inside a value must not fail the whole frame.
  return frame.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

ChannelEndpoint::ChannelEndpoint(std::unique_ptr<FrameTransport> transport, std::string name)
    : transport_(std::move(transport)), name_(std::move(name)) {}

ChannelEndpoint::~ChannelEndpoint() { close_and_join(); }

void ChannelEndpoint::close_and_join() {
  close();
  std::lock_guard lock(join_mu_);
  // The close above has to come first, since it wakes a reader blocked in receive(). A thread
  // cannot join itself, so a call from a handler skips the join, as does a call when the reader
  // was never started or is already joined.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void ChannelEndpoint::on_frame(std::string kind, FrameHandler handler) {
  frame_handlers_[std::move(kind)] = std::move(handler);
}

void ChannelEndpoint::on_request(std::string op, RequestHandler handler) {
  request_handlers_[std::move(op)] = std::move(handler);
}

void ChannelEndpoint::on_closed(std::function<void()> handler) {
  closed_handler_ = std::move(handler);
}

void ChannelEndpoint::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  std::lock_guard join_lock(join_mu_);
  reader_ = std::thread([this] { read_loop(); });
}

bool ChannelEndpoint::post(const Json& frame) {
  if (!open_.load()) return false;
  return transport_->send(encode_frame(frame));
}

Json ChannelEndpoint::request(std::string_view op, Json body, std::chrono::milliseconds timeout) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto call = std::make_shared<PendingCall>();
  std::future<Json> answer = call->answer.get_future();
  {
    std::lock_guard lock(mu_);
    // The reader clears open_ before fail_pending takes mu_. A call is therefore either refused
    // here or already in pending_ when the reader empties it, and cannot slip in between and wait
    // out its whole timeout.
    if (!open_.load() || reader_done_) throw ChannelError("channel closed");
    pending_.emplace(id, call);
  }
  Json frame = Json::object();
  frame["k"] = kRequestKind;
  frame["id"] = id;
  frame["op"] = std::string(op);
  frame["b"] = std::move(body);
  if (!post(frame)) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    throw ChannelError("channel closed");
  }
  if (answer.wait_for(timeout) != std::future_status::ready) {
    std::lock_guard lock(mu_);
    // Without this the entry would stay until the channel ends; an answer that comes later finds
    // no entry and is dropped.
    pending_.erase(id);
    throw ChannelError("no answer within " + std::to_string(timeout.count()) +
                       " ms: " + std::string(op));
  }
  return answer.get();  // rethrows the ChannelError of a failed answer
}

void ChannelEndpoint::close() {
  open_.store(false);
  transport_->close();
}

bool ChannelEndpoint::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return reader_done_cv_.wait_for(lock, timeout, [&] { return reader_done_; });
}

void ChannelEndpoint::read_loop() {
  auto log = logging::get_logger("infrastructure.runtime.channel");
  while (auto bytes = transport_->receive()) {
    Json frame;
    try {
      frame = Json::parse(*bytes);
    } catch (const std::exception& error) {
      VLOG_WARN(log, "[Channel:{}] 无法解析的帧已丢弃: {}", name_, error.what());
      // One unreadable frame costs only itself, because the transport has already separated it
      // from the next one.
      continue;
    }
    if (!frame.is_object()) continue;
    try {
      dispatch(frame);
    } catch (const std::exception& error) {
      VLOG_ERROR(log, "[Channel:{}] 处理帧失败: {}", name_, error.what());
    } catch (...) {
      VLOG_ERROR(log, "[Channel:{}] 处理帧失败: unknown error", name_);
    }
  }
  // Sends must be refused before the waiting calls are failed, and the calls are failed before the
  // closed handler runs.
  open_.store(false);
  transport_->close();
  fail_pending("channel closed");
  if (closed_handler_) {
    try {
      closed_handler_();
    } catch (...) {
      // The channel is gone either way; nothing left to tell.
    }
  }
  // Set last, so wait_closed() returns true only after the closed handler has finished.
  std::lock_guard lock(mu_);
  reader_done_ = true;
  reader_done_cv_.notify_all();
}

void ChannelEndpoint::dispatch(Json& frame) {
  const auto kind_it = frame.find("k");
  if (kind_it == frame.end() || !kind_it->is_string()) return;
  const std::string& kind = kind_it->get_ref<const std::string&>();

  if (kind == kAnswerKind) {
    // Ids start at 1, so an answer without an id reads as 0 and matches no call.
    const std::uint64_t id = frame.value("id", std::uint64_t{0});
    std::shared_ptr<PendingCall> call;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // timed out meanwhile
      call = it->second;
      // Removing the entry before completing it means a repeated answer cannot set the same
      // promise twice.
      pending_.erase(it);
    }
    if (frame.value("ok", false)) {
      // A successful answer without "v" gives the caller a null Json.
      auto value = frame.find("v");
      call->answer.set_value(value == frame.end() ? Json() : std::move(*value));
    } else {
      call->answer.set_exception(
          std::make_exception_ptr(ChannelError(frame.value("e", std::string("request failed")))));
    }
    return;
  }

  if (kind == kRequestKind) {
    const std::uint64_t id = frame.value("id", std::uint64_t{0});
    const std::string op = frame.value("op", std::string());
    Json reply = Json::object();
    reply["k"] = kAnswerKind;
    reply["id"] = id;
    auto handler = request_handlers_.find(op);
    if (handler == request_handlers_.end()) {
      reply["ok"] = false;
      reply["e"] = "unknown request: " + op;
    } else {
      try {
        static const Json kEmpty = Json::object();
        auto body = frame.find("b");
        reply["ok"] = true;
        reply["v"] = handler->second(body == frame.end() ? kEmpty : *body);
      } catch (const std::exception& error) {
        // Overwrites the true stored before the handler ran, so the other side's request() throws
        // with this error text.
        reply["ok"] = false;
        reply.erase("v");
        reply["e"] = error.what();
      }
    }
    post(reply);
    return;
  }

  auto handler = frame_handlers_.find(kind);
  // A kind without a handler is dropped silently.
  if (handler != frame_handlers_.end()) handler->second(frame);
}

void ChannelEndpoint::fail_pending(const std::string& reason) {
  std::map<std::uint64_t, std::shared_ptr<PendingCall>> pending;
  {
    std::lock_guard lock(mu_);
    // The entries are taken out under the lock and failed outside it, so woken callers do not
    // contend for mu_.
    pending.swap(pending_);
  }
  for (auto& [id, call] : pending)
    call->answer.set_exception(std::make_exception_ptr(ChannelError(reason)));
}

}  // namespace vellumor::runtime
