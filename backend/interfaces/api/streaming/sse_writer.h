#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "interfaces/http/response.h"

// The one writer every event-stream route uses, over Response::event_stream.
//
//   return streaming::long_event_stream([novel_id](streaming::SseWriter& out) {
//     while (!out.expired()) {
//       if (!out.pause(320ms)) return;          // pacing belongs to the producer
//       if (!out.event("status", frame)) return;
//     }
//   });
//
// Writes stop for good at the first one that fails: a producer that ignores
// a false answer still sends nothing more. Pauses end early when the client
// goes or the server stops, so a producer returns promptly either way.
namespace vellumor::interfaces::streaming {

using Clock = std::chrono::steady_clock;

// The longest life of a stream that follows state rather than a task of its
// own (progress watches): the producer ends it with its own last frame.
inline constexpr std::chrono::seconds kLongStreamLifetime{3600};

class SseWriter {
 public:
  // `lifetime` zero: no limit.
  explicit SseWriter(http::EventSink& sink, Clock::duration lifetime = Clock::duration::zero());

  // "event: <name>\ndata: <json>\n\n"; false once any write has failed.
  bool event(std::string_view name, const nlohmann::ordered_json& payload);
  bool event(std::string_view name, const nlohmann::json& payload);
  // The stream's last frame, written while the server stops too (not after
  // a failed write): how a producer cut short by the stop says so.
  bool closing_event(std::string_view name, const nlohmann::ordered_json& payload);
  // "data: <json>\n\n".
  bool data(const nlohmann::ordered_json& payload);
  bool data(const nlohmann::json& payload);

  // Waits `duration` in short slices; false as soon as the stream cannot be
  // written any more (a failed write, the client gone, the server stopping).
  bool pause(Clock::duration duration);
  // No write has failed and the sink still takes bytes.
  bool open() const;
  // The lifetime given at construction has run out.
  bool expired() const;
  double elapsed_seconds() const;

 private:
  bool sent(bool written);

  http::EventSink& sink_;
  const Clock::time_point started_;
  const Clock::duration lifetime_;
  bool failed_ = false;
};

using SseProducer = std::function<void(SseWriter&)>;

// A stream that ends with its producer: generation and planning runs.
http::Response event_stream(SseProducer producer);

// A stream that may stay open for up to kLongStreamLifetime while it only
// watches: it holds one of a fixed number of slots (each open stream holds a
// server thread) from the answer until its producer returns. With every slot
// taken the request is refused before any stream starts: 503
// "打开的实时流过多，请关闭不用的页面后重试".
http::Response long_event_stream(SseProducer producer);
// The same with the producer's own lifetime (the autopilot's watches live
// longer than a progress watch).
http::Response long_event_stream(SseProducer producer, Clock::duration lifetime);

// Slots in use now, and the cap (tests and benches).
std::size_t long_streams_open();
std::size_t long_stream_cap();
// Replaces the cap; returns the previous one (tests).
std::size_t set_long_stream_cap(std::size_t cap);

}  // namespace vellumor::interfaces::streaming
