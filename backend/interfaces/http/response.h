#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "interfaces/http/headers.h"

namespace vellumor::http {

// The writing end of a server-sent-event stream. Every call returns false
// once the client has gone or the server is stopping; the producer must then
// return promptly (the server waits for producers when it stops).
class EventSink {
 public:
  virtual ~EventSink() = default;

  // Writes bytes as they are; true when they were sent.
  virtual bool write(std::string_view bytes) = 0;
  // False once the client has gone or the server is stopping.
  virtual bool is_open() const = 0;

  // "data: <json>\n\n", non-ASCII text unescaped.
  bool data(const nlohmann::json& payload);
  bool data(const nlohmann::ordered_json& payload);
  // "event: <name>\ndata: <json>\n\n".
  bool event(std::string_view name, const nlohmann::json& payload);
  bool event(std::string_view name, const nlohmann::ordered_json& payload);
  // ": <text>\n\n", a keep-alive line that clients ignore.
  bool comment(std::string_view text);

  // Writes a stream's closing bytes: like write(), but still while the
  // server is stopping, so a producer cut short by the stop can tell its
  // client why. False once the client has gone or a write failed.
  virtual bool write_closing(std::string_view bytes) { return write(bytes); }
  // "event: <name>\ndata: <json>\n\n" through write_closing().
  bool closing_event(std::string_view name, const nlohmann::ordered_json& payload);
};

// Runs on the connection's thread for the life of the stream.
using EventProducer = std::function<void(EventSink&)>;

// One answer. Build it with the named constructors; headers may be added
// afterwards. A response with a `producer` streams its body.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  EventProducer producer;

  // Compact JSON, non-ASCII unescaped, "application/json".
  static Response json(const nlohmann::json& body, int status = 200);
  static Response json(const nlohmann::ordered_json& body, int status = 200);
  static Response text(std::string body, std::string_view content_type = "text/plain; charset=utf-8",
                       int status = 200);
  static Response html(std::string body, int status = 200);
  // `location` as given: the service writes paths, not absolute addresses.
  static Response redirect(std::string_view location, int status = 307);
  static Response empty(int status = 204);
  // A server-sent-event stream: "text/event-stream", "Cache-Control:
  // no-cache", "X-Accel-Buffering: no".
  static Response event_stream(EventProducer producer);
  // A JSON body written as it is made, in chunks, so that a large answer is
  // never held whole (the producer writes through the sink and stops once a
  // write fails). A producer that throws ends the connection without the
  // closing chunk: the client sees a cut answer, never a short whole one.
  static Response json_stream(EventProducer producer);

  std::string content_type() const { return headers.get("content-type"); }
};

// The JSON text of a body or an event: compact separators, non-ASCII
// unescaped, invalid UTF-8 replaced.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace vellumor::http
