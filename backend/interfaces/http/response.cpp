#include "interfaces/http/response.h"

#include <nlohmann/json.hpp>

#include "common/json/compact_dump.h"

namespace vellumor::http {

namespace {

// The media type of event streams, exactly: the HTTP library compresses any
// other text type, and a compressed stream would reach the client in bursts.
constexpr std::string_view kEventStreamType = "text/event-stream";

template <typename JsonType>
std::string data_frame(std::string_view event_name, const JsonType& payload) {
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
std::string json_text(const nlohmann::ordered_json& value) { return json_text::dump_compact(value); }

bool EventSink::data(const nlohmann::json& payload) { return write(data_frame({}, payload)); }
bool EventSink::data(const nlohmann::ordered_json& payload) { return write(data_frame({}, payload)); }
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
  response.headers.set("X-Accel-Buffering", "no");
  response.producer = std::move(producer);
  return response;
}

Response Response::json_stream(EventProducer producer) {
  Response response;
  response.headers.set("content-type", "application/json");
  response.producer = std::move(producer);
  return response;
}

}  // namespace vellumor::http
