/*
 * A file lock decides which process is the running instance, and a Unix socket lets later starts
 * hand over a request. The claim tries the lock without blocking: the winner replaces the socket
 * file, listens and gives both descriptors to a PrimaryInstance, while a loser keeps trying to
 * send until its deadline. A request is the bytes up to the sender's half-close, and the
 * receiver's close is the answer. The socket file is created and removed only while the lock is
 * held.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vellumor::desktop::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kAnswerWaitMs = 3000;

bool socket_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 bytes is the longest
  // path taken.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Sends the request and waits for the running instance to close the
// connection, which it does once the request has been handled.
bool send_request(const fs::path& socket_path, std::string_view request) {
  sockaddr_un address;
  if (!socket_address(socket_path, address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  std::size_t sent = 0;
  while (ok && sent < request.size()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that would
    // end the process. A call may take only part of the request, hence the loop.
    ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) sent += static_cast<std::size_t>(wrote);
  }
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    // The half-close above gives the receiver its end of input. This wait does not change the
    // result: once all bytes are sent, a slow answer still counts as sent.
    pollfd waiting{fd, POLLIN, 0};
    char buffer[64];
    while (::poll(&waiting, 1, kAnswerWaitMs) == 1 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

PrimaryInstance::PrimaryInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// The lock goes last. Were it released first, a new start could bind its own socket file and the
// removal here would delete it.
PrimaryInstance::~PrimaryInstance() {
  ::close(listen_fd_);
  std::error_code ignored;
  fs::remove(socket_path_, ignored);
  ::close(lock_fd_);
}

bool PrimaryInstance::accept_request() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // The request is read to its end and discarded; a silent client is given
  // up on after a short wait so the window never stalls on it.
  pollfd waiting{fd, POLLIN, 0};
  char buffer[4096];
  while (::poll(&waiting, 1, 500) == 1 && ::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
  return true;
}

InstanceClaim claim_single_instance(const fs::path& folder, std::string_view identifier,
                                    std::string_view request, int wait_ms) {
  InstanceClaim claim;
  const fs::path lock_path = folder / (std::string(identifier) + ".lock");
  const fs::path socket_path = folder / (std::string(identifier) + ".sock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    claim.error = "cannot open " + lock_path.string() + ": " + std::strerror(errno);
    return claim;
  }
  // The kernel drops the lock when the process ends, even after a crash, so a leftover lock file
  // by itself blocks nobody.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // At least one attempt is made even when `wait_ms` is 0. With 250 and attempts that fail at
    // once, tries come at about 0, 100 and 200 ms.
    do {
      if (send_request(socket_path, request)) {
        claim.forwarded = true;
        return claim;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    claim.error = "another instance holds " + lock_path.string() + " but does not answer on " +
                  socket_path.string();
    return claim;
  }

  sockaddr_un address;
  if (!socket_address(socket_path, address)) {
    ::close(lock_fd);
    claim.error = "socket path too long: " + socket_path.string();
    return claim;
  }
  // Holding the lock, any socket file left here belongs to a dead instance.
  std::error_code ignored;
  fs::remove(socket_path, ignored);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    // The message is built before the closes below, which could change errno.
    claim.error = "cannot listen on " + socket_path.string() + ": " + std::strerror(errno);
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return claim;
  }
  ::chmod(socket_path.c_str(), 0600);
  // From here the object owns both descriptors; the failing returns above close them themselves.
  claim.primary = std::make_unique<PrimaryInstance>(lock_fd, listen_fd, socket_path);
  return claim;
}

}  // namespace vellumor::desktop::platform
