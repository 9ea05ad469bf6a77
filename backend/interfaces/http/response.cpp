/*
 * Builds answers and event-stream frames. The named constructors of Response fill in a status,
 * headers and one source for the body: text, shared bytes, a file or a producer. The EventSink
 * helpers put a whole frame into one string and hand it to the virtual write() or write_closing()
 * in a single call, so a sink only has to move bytes. FileBody owns its descriptor until release()
 * gives it away or the destructor closes it.
 */
#include "interfaces/http/response.h"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/json/compact_dump.h"

namespace vellumor::http {

namespace {

// The media type of event streams, exactly: the HTTP library compresses any
// other text type, and a compressed stream would reach the client in bursts.
constexpr std::string_view kEventStreamType = "text/event-stream";

template <typename JsonType>
std::string data_frame(std::string_view event_name, const JsonType& payload) {
  // JSON escapes line breaks inside strings and the compact form adds none, so the payload stays
  // on its one data line and the blank line ends the frame. Name "done" with {"n":1} gives "event:
  // done", then "data: {"n":1}", then the blank line.
  std::string frame;
  if (!event_name.empty()) {
    frame += "event: ";
    frame += event_name;
    frame += '\n';
  }
  frame += "data: ";
  json_text::append_compact(frame, payload);
  frame += "\n\n";
  return frame;
}

}  // namespace

std::string json_text(const nlohmann::json& value) { return json_text::dump_compact(value); }
std::string json_text(const nlohmann::ordered_json& value) {
  return json_text::dump_compact(value);
}

bool EventSink::data(const nlohmann::json& payload) { return write(data_frame({}, payload)); }
bool EventSink::data(const nlohmann::ordered_json& payload) {
  return write(data_frame({}, payload));
}
bool EventSink::event(std::string_view name, const nlohmann::json& payload) {
  return write(data_frame(name, payload));
}
bool EventSink::event(std::string_view name, const nlohmann::ordered_json& payload) {
  return write(data_frame(name, payload));
}
bool EventSink::closing_event(std::string_view name, const nlohmann::ordered_json& payload) {
  return write_closing(data_frame(name, payload));
}
bool EventSink::comment(std::string_view text) {
  // A line that starts with a colon is a comment in the event-stream format, so `text` must be a
  // single line.
  std::string frame = ": ";
  frame += text;
  frame += "\n\n";
  return write(frame);
}

Response Response::json(const nlohmann::json& body, int status) {
  return text(json_text::dump_compact(body), "application/json", status);
}

Response Response::json(const nlohmann::ordered_json& body, int status) {
  return text(json_text::dump_compact(body), "application/json", status);
}

Response Response::text(std::string body, std::string_view content_type, int status) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers.set("content-type", content_type);
  return response;
}

Response Response::shared_text(std::shared_ptr<const std::string> body,
                               std::string_view content_type, int status) {
  Response response;
  response.status = status;
  response.shared_body = std::move(body);
  response.headers.set("content-type", content_type);
  return response;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), "text/html; charset=utf-8", status);
}

Response Response::redirect(std::string_view location, int status) {
  Response response;
  response.status = status;
  response.headers.set("Location", location);
  return response;
}

Response Response::empty(int status) {
  Response response;
  response.status = status;
  return response;
}

Response Response::event_stream(EventProducer producer) {
  Response response;
  response.headers.set("content-type", kEventStreamType);
  response.headers.set("Cache-Control", "no-cache");
  // Asks a reverse proxy that honours this field not to hold events back until its buffer fills.
  response.headers.set("X-Accel-Buffering", "no");
  response.producer = std::move(producer);
  return response;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

int FileBody::release() {
  const int fd = fd_;
  // Without this the destructor would close a descriptor that its new owner is still using.
  fd_ = -1;
  return fd;
}

std::string FileBody::read_all() const {
  std::string bytes(size_, '\0');
  std::size_t done = 0;
  while (fd_ >= 0 && done < size_) {
    // pread() takes its own offset, so the descriptor's file position does not move. Short reads
    // go on where they stopped: of 10 bytes with 6 read, the next call asks for 4 at offset 6.
    const ssize_t got = ::pread(fd_, bytes.data() + done, size_ - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  // A file shorter than size_, a read error or a released descriptor (where the loop never runs)
  // leaves `done` below size_; the result is cut to what was read, without zero padding.
  bytes.resize(done);
  return bytes;
}

Response Response::from_file(std::shared_ptr<FileBody> file, std::string_view content_type) {
  Response response;
  response.headers.set("content-type", content_type);
  response.file = std::move(file);
  return response;
}

Response Response::json_stream(EventProducer producer) {
  Response response;
  response.headers.set("content-type", "application/json");
  response.producer = std::move(producer);
  return response;
}

}  // namespace vellumor::http
