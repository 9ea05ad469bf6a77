#include "platform/network_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <curl/curl.h>

namespace vellumor::desktop::platform {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Claiming the whole size tells libcurl the body was taken; a smaller count would abort the
// transfer with a write error.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::optional<std::uint16_t> choose_port(std::uint32_t first, std::uint32_t count) {
  // The 32-bit counter can pass 65535 without wrapping: from 65500 with a count of 100, the 36
  // ports up to 65535 are tried.
  for (std::uint32_t port = first; port < first + count && port <= 65535; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // The backend listens with SO_REUSEADDR, so connections of an earlier run
    // still in TIME_WAIT do not stop it: the probe asks the same question.
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = loopback(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd, 128) == 0;
    ::close(fd);
    if (ok) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

bool tcp_connects(std::uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // A pending connect turns writable on failure as well as on success, so SO_ERROR decides: 0
    // means connected, while a refused port leaves ECONNREFUSED.
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, timeout_ms) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

HttpOutcome http_request(const char* method, std::uint16_t port, const std::string& path,
                         int timeout_ms, const std::string& token) {
  HttpOutcome outcome;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    outcome.error = "curl_easy_init failed";
    return outcome;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Keeps proxy variables in the environment from diverting a loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  }
  curl_slist* headers = nullptr;
  if (!token.empty()) {
    headers = curl_slist_append(headers, ("X-Vellumor-Token: " + token).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode code = curl_easy_perform(curl);
  // libcurl does not copy the list, so it is freed only after the transfer; without a token it is
  // null and freeing it does nothing.
  curl_slist_free_all(headers);
  if (code == CURLE_OK) {
    // An HTTP error such as 500 is still a completed transfer, so it arrives in the status with no
    // error text.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  } else {
    outcome.error = curl_easy_strerror(code);
  }
  curl_easy_cleanup(curl);
  return outcome;
}

}  // namespace vellumor::desktop::platform
