#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// A body held in a file that no folder names, sent from its start: an
// export of a long book goes out from the disk, never from memory. The
// descriptor is closed with the last owner unless the server took it.
class FileBody {
 public:
  FileBody(int fd, std::size_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::size_t size() const { return size_; }
  // Hands the descriptor over; -1 once taken.
  int release();
  // The file's bytes, read whole (for callers inside the process).
  std::string read_all() const;

 private:
  int fd_;
  std::size_t size_;
};

// One answer. Build it with the named constructors; headers may be added
// afterwards. A response with a `producer` streams its body; one with a
// `file` sends that file as its body (and `body` is empty); one with a
// `shared_body` sends those bytes (and `body` is empty).
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  EventProducer producer;
  std::shared_ptr<FileBody> file;
  // Bytes never changed, shared with whoever else holds them (a kept answer
  // sent to many clients at once), so no copy is made for each.
  std::shared_ptr<const std::string> shared_body;

  // The bytes to send: `shared_body`'s when set, else `body`'s.
  std::string_view body_bytes() const {
    return shared_body ? std::string_view(*shared_body) : std::string_view(body);
  }

  // Compact JSON, non-ASCII unescaped, "application/json".
  static Response json(const nlohmann::json& body, int status = 200);
  static Response json(const nlohmann::ordered_json& body, int status = 200);
  static Response text(std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8",
                       int status = 200);
  // text() of bytes held elsewhere as well (see `shared_body`); null is no body.
  static Response shared_text(std::shared_ptr<const std::string> body,
                              std::string_view content_type, int status = 200);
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
  // The bytes of `file` with their length, "content-type" `content_type`.
  static Response from_file(std::shared_ptr<FileBody> file, std::string_view content_type);

  std::string content_type() const { return headers.get("content-type"); }
};

// The JSON text of a body or an event: compact separators, non-ASCII
// unescaped, invalid UTF-8 replaced.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace vellumor::http
