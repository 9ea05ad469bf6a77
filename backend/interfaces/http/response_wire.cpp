/*
 * Turns a Response into the bytes of its head, frames chunks, and moves bytes into a socket. Both
 * kinds of head start with append_fields(), then add their own framing: a length where the status
 * allows a body, or chunked coding. send_all() repeats send_now() and waits in poll() only when
 * the socket takes nothing. No state is kept between calls, and the descriptor is never closed
 * here.
 */
#include "interfaces/http/response_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "interfaces/http/http_error.h"

namespace vellumor::http {

namespace {

// Answers with a 1xx, 204 or 304 status end at the blank line of their head, so they get no
// Content-Length.
bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// "content-type" -> "Content-Type": names are written in their usual form,
// whatever case a route set them in.
void append_name(std::string_view name, std::string& head) {
  bool word_start = true;
  for (char c : name) {
    // The cast matters because toupper() is undefined for negative values. Only the first letter
    // of each word changes, so "ETag" stays as it is.
    head += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = c == '-';
  }
}

// Framing is the server's: fields that would change it, or a value that
// would split the head, never come from an answer.
void append_fields(const Response& answer, std::string& head) {
  head += "HTTP/1.1 ";
  head += std::to_string(answer.status);
  head += ' ';
  const std::string_view reason = reason_phrase(answer.status);
  head += reason.empty() ? std::string_view("Status") : reason;
  head += "\r\n";
  for (const auto& [name, value] : answer.headers.entries()) {
    if (equals_ignore_case(name, "content-length") ||
        equals_ignore_case(name, "transfer-encoding") || equals_ignore_case(name, "connection") ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    append_name(name, head);
    head += ": ";
    head += value;
    head += "\r\n";
  }
}

}  // namespace

std::string response_head(const Response& answer, std::size_t body_size, bool keep_alive) {
  std::string head;
  head.reserve(256);
  write_response_head(answer, body_size, keep_alive, head);
  return head;
}

void write_response_head(const Response& answer, std::size_t body_size, bool keep_alive,
                         std::string& head) {
  head.clear();
  append_fields(answer, head);
  if (has_body(answer.status)) {
    head += "Content-Length: ";
    head += std::to_string(body_size);
    head += "\r\n";
  }
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
}

std::string stream_head(const Response& answer) {
  std::string head;
  append_fields(answer, head);
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  return head;
}

std::string chunk(std::string_view bytes) {
  char size[24];
  // The size is in hexadecimal: 26 bytes give "1a". Empty input gives the zero-size chunk that
  // ends the body, so it must not be passed in the middle of a stream.
  const int length = std::snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
  std::string out(size, static_cast<std::size_t>(length));
  out += bytes;
  out += "\r\n";
  return out;
}

long send_now(int fd, std::string_view first, std::string_view second) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = second.empty() ? 1 : 2;
  while (true) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process; MSG_DONTWAIT keeps this call from blocking whatever the socket's own mode.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    // 0 means the socket is full for now and the caller may try again; -1 is final.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds stall) {
  while (!bytes.empty()) {
    const long sent = send_now(fd, bytes, {});
    if (sent < 0) return false;
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    pollfd watched{fd, POLLOUT, 0};
    // `stall` limits each wait, not the whole transfer: a peer that keeps taking a little is never
    // timed out here.
    const int ready = ::poll(&watched, 1, static_cast<int>(stall.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (watched.revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return true;
}

bool peer_connected(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  // The zero timeout makes this a look at the present state, and no received bytes are consumed.
  // An interrupted poll() counts as connected.
  if (::poll(&watched, 1, 0) < 0) return errno == EINTR;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

}  // namespace vellumor::http
