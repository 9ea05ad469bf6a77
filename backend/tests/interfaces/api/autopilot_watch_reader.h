#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/backend_process.h"

// Reads one of the autopilot's event-stream watches on the real program.
struct WatchedStream {
  bool answered = false;
  int status = 0;
  std::string content_type;
  std::string cache_control;
  std::string buffering;
  std::vector<nlohmann::ordered_json> frames;
};

// Reads `path` to its end, or until `enough` says the frames so far hold what
// the caller looks for: a log stream stays open after its book stopped. Whole
// frames are taken; a frame cut by a read waits for the rest.
inline WatchedStream read_watch(
    const BackendProcess& backend, const std::string& path,
    const std::function<bool(const std::vector<nlohmann::ordered_json>&)>& enough) {
  httplib::Client client = backend.client();
  client.set_read_timeout(60, 0);
  WatchedStream stream;
  std::string body;
  auto result = client.Get(path, [&](const char* data, std::size_t length) {
    body.append(data, length);
    std::size_t consumed = 0;
    for (std::size_t start; (start = body.find("data: ", consumed)) != std::string::npos;) {
      const std::size_t end = body.find("\n\n", start);
      if (end == std::string::npos) break;
      stream.frames.push_back(
          nlohmann::ordered_json::parse(body.substr(start + 6, end - start - 6)));
      consumed = end + 2;
    }
    body.erase(0, consumed);
    return !enough(stream.frames);
  });
  if (result) {
    stream.answered = true;
    stream.status = result->status;
    stream.content_type = result->get_header_value("Content-Type");
    stream.cache_control = result->get_header_value("Cache-Control");
    stream.buffering = result->get_header_value("X-Accel-Buffering");
  }
  return stream;
}
