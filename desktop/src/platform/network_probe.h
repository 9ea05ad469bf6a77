#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Loopback TCP and HTTP probes used to pick the backend's port, to wait for
// it and to ask it to stop. Blocking; callable from any thread.
namespace vellumor::desktop::platform {

// The first port of [first, first + count) on 127.0.0.1 that can be bound
// (without address reuse) and listened on with a back-log of 128; the probe
// socket is closed at once. Ports beyond 65535 are not tried.
std::optional<std::uint16_t> choose_port(std::uint32_t first, std::uint32_t count);

// True when a TCP connection to 127.0.0.1:port succeeds within `timeout_ms`.
bool tcp_connects(std::uint16_t port, int timeout_ms);

// Outcome of one HTTP request: the status, or the transport error text.
struct HttpOutcome {
  long status = 0;    // 0 when no response arrived
  std::string error;  // set when no response arrived
};

// GET or POST (with an empty body) of http://127.0.0.1:<port><path>, the whole
// request limited to `timeout_ms`; with the backend's API token in the
// X-Vellumor-Token header when `token` is not empty.
HttpOutcome http_request(const char* method, std::uint16_t port, const std::string& path,
                         int timeout_ms, const std::string& token = {});

}  // namespace vellumor::desktop::platform
