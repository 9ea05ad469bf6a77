/*
 * Turns a producer function into an event-stream response whose writes all pass through one
 * SseWriter. When the response is streamed, the writer is built over the sink and handed to the
 * producer; it remembers the first failed write, paces the producer and measures its lifetime from
 * that moment. A long stream must first take a slot from a process-wide counter, and the slot
 * travels inside the response's producer, so it is given back when that producer is destroyed.
 */
#include "interfaces/api/streaming/sse_writer.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "infrastructure/logging/logger.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::streaming {

namespace {

using namespace std::chrono_literals;

// How often a pause looks whether the client is still there.
constexpr auto kPauseSlice = 50ms;

// Well under the server's worker count, so watches never starve requests.
std::atomic<std::size_t> g_cap{64};
std::atomic<std::size_t> g_open{0};

// Held by a long stream's producer; returns the slot when the producer (or a
// response that never streamed) is destroyed.
class Slot {
 public:
  // Copying is deleted because every destruction subtracts one: a copied slot would give back two
  // places for the one that take_slot() counted.
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { g_open.fetch_sub(1); }
};

std::shared_ptr<Slot> take_slot() {
  std::size_t open = g_open.load();
  while (true) {
    if (open >= g_cap.load()) return nullptr;
    // A failed exchange reloads `open`, so the cap is tested again. With 63 open and a cap of 64,
    // two racing threads both try 63 to 64; one wins, the other then reads 64 and gets null.
    if (g_open.compare_exchange_weak(open, open + 1)) return std::make_shared<Slot>();
  }
}

http::Response stream_with_writer(SseProducer producer, Clock::duration lifetime,
                                  std::shared_ptr<Slot> slot) {
  return http::Response::event_stream(
      [producer = std::move(producer), lifetime, slot = std::move(slot)](http::EventSink& sink) {
        SseWriter writer(sink, lifetime);
        producer(writer);
      });
}

}  // namespace

SseWriter::SseWriter(http::EventSink& sink, Clock::duration lifetime)
    : sink_(sink), started_(Clock::now()), lifetime_(lifetime) {}

bool SseWriter::sent(bool written) {
  // Nothing sets this back to false, which is what makes the first failure final for the event,
  // data, open and pause calls.
  if (!written) failed_ = true;
  return written;
}

bool SseWriter::event(std::string_view name, const nlohmann::ordered_json& payload) {
  return !failed_ && sent(sink_.event(name, payload));
}
bool SseWriter::event(std::string_view name, const nlohmann::json& payload) {
  return !failed_ && sent(sink_.event(name, payload));
}
bool SseWriter::closing_event(std::string_view name, const nlohmann::ordered_json& payload) {
  return !failed_ && sent(sink_.closing_event(name, payload));
}
bool SseWriter::data(const nlohmann::ordered_json& payload) {
  return !failed_ && sent(sink_.data(payload));
}
bool SseWriter::data(const nlohmann::json& payload) {
  return !failed_ && sent(sink_.data(payload));
}

bool SseWriter::open() const { return !failed_ && sink_.is_open(); }

bool SseWriter::pause(Clock::duration duration) {
  const Clock::time_point until = Clock::now() + duration;
  while (true) {
    if (!open()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    // A pause of 120ms sleeps 50, 50 and about 20ms, with open() asked before each sleep and once
    // more at the end.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kPauseSlice));
  }
}

bool SseWriter::expired() const {
  // The zero test comes first, so a stream without a limit never expires however long it runs.
  return lifetime_ > Clock::duration::zero() && Clock::now() - started_ > lifetime_;
}

double SseWriter::elapsed_seconds() const {
  return std::chrono::duration<double>(Clock::now() - started_).count();
}

http::Response event_stream(SseProducer producer) {
  return stream_with_writer(std::move(producer), Clock::duration::zero(), nullptr);
}

http::Response long_event_stream(SseProducer producer) {
  return long_event_stream(std::move(producer), kLongStreamLifetime);
}

http::Response long_event_stream(SseProducer producer, Clock::duration lifetime) {
  std::shared_ptr<Slot> slot = take_slot();
  if (!slot) {
    VLOG_WARN(logging::get_logger("api.streaming"),
              "long event stream refused: {} of {} slots open", g_open.load(), g_cap.load());
    throw http::HttpError(503, "打开的实时流过多，请关闭不用的页面后重试");
  }
  return stream_with_writer(std::move(producer), lifetime, std::move(slot));
}

std::size_t long_streams_open() { return g_open.load(); }
std::size_t long_stream_cap() { return g_cap.load(); }
// Lowering the cap closes no stream: only take_slot() compares against it, so new ones are refused
// until enough have ended.
std::size_t set_long_stream_cap(std::size_t cap) { return g_cap.exchange(cap); }

}  // namespace vellumor::interfaces::streaming
