#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "interfaces/http/response.h"

// The bytes of an answer on the wire, and the socket writes that send them.
namespace vellumor::http {

// The status line and header fields of `answer`, with Content-Length
// `body_size` (none for statuses without a body) and the connection's fate.
std::string response_head(const Response& answer, std::size_t body_size, bool keep_alive);
// The same head in `head`, in place of what it held: a buffer kept by the
// caller answers request after request without an allocation.
void write_response_head(const Response& answer, std::size_t body_size, bool keep_alive,
                         std::string& head);
// The head of an event stream: chunked, and the connection ends with it.
std::string stream_head(const Response& answer);
// One chunk of a chunked body ("" gives the last chunk).
std::string chunk(std::string_view bytes);

// Writes what the socket takes now of `first` then `second`, never waiting;
// returns the bytes written, or -1 when the peer is gone.
long send_now(int fd, std::string_view first, std::string_view second);
// Writes all of `bytes`, waiting at most `stall` for the peer to take more;
// false when the peer is gone or stalled.
bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds stall);
// False once the peer has closed or reset the connection.
bool peer_connected(int fd);

}  // namespace vellumor::http
