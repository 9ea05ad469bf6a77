/*
 * Moves length-prefixed frames over a pair of file descriptors set to non-blocking mode. Reads and
 * writes are tried first, and only when the descriptor is not ready does wait_ready() poll it
 * together with an eventfd that close() signals. That lets close() end a blocked receive() or
 * send() from another thread. Senders take turns on send_mu_, while buffer_ belongs to the
 * receiving thread alone.
 */
#include "infrastructure/runtime/channel/pipe_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

#include "infrastructure/runtime/channel/frame_codec.h"

namespace vellumor::runtime {

namespace {

// By default, writing to a pipe whose reader is gone kills the process with SIGPIPE; ignored, the
// write fails with EPIPE instead. The setting is process-wide.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void make_nonblocking(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Close-on-exec keeps a program started later from inheriting the descriptor and holding the
  // pipe open.
  int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags >= 0) ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
}

int make_wake_fd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

PipeTransport::PipeTransport(int read_fd, int write_fd)
    : read_fd_(read_fd), wake_fd_(make_wake_fd()), write_fd_(write_fd) {
  ignore_sigpipe_once();
  make_nonblocking(read_fd_);
  make_nonblocking(write_fd_);
}

PipeTransport::~PipeTransport() {
  close();
  if (read_fd_ >= 0) ::close(read_fd_);
  ::close(wake_fd_);
}

// Waits until `fd` is ready for `events` or the transport is closed. False
// when closed or the descriptor failed.
bool PipeTransport::wait_ready(int fd, short events) {
  while (!closed_.load()) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The eventfd is never read, so once signalled it stays readable and stops every later wait
    // too.
    if (fds[1].revents != 0) return false;
    // A hangup or error counts as ready, so the caller's next read or write reports the actual
    // outcome.
    if (fds[0].revents & (events | POLLHUP | POLLERR)) return true;
    if (fds[0].revents & POLLNVAL) return false;
  }
  return false;
}

bool PipeTransport::send(std::string_view frame) {
  if (frame.size() > frame_codec::kMaxFrameBytes) return false;
  const std::string bytes = frame_codec::encode(frame);
  // Held for the whole frame, because a write may take only part of the bytes and another sender's
  // frame must not land in between.
  std::lock_guard lock(send_mu_);
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (closed_.load() || write_fd_ < 0) return false;
    ssize_t count = ::write(write_fd_, bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(write_fd_, POLLOUT)) return false;
      continue;
    }
    return false;  // EPIPE: the reader is gone
  }
  return true;
}

std::optional<std::string> PipeTransport::receive() {
  if (read_fd_ < 0) return std::nullopt;
  char chunk[65536];
  while (true) {
    if (buffer_.size() >= frame_codec::kHeaderBytes) {
      auto length =
          frame_codec::decode_length(reinterpret_cast<const unsigned char*>(buffer_.data()));
      if (!length) return std::nullopt;  // damaged stream: nothing after it can be trusted
      // A read can end inside a frame or bring several. With a length of 5, nothing is returned
      // until 9 bytes are held; then bytes 4 to 8 are the frame and all 9 are erased.
      if (buffer_.size() >= frame_codec::kHeaderBytes + *length) {
        std::string frame = buffer_.substr(frame_codec::kHeaderBytes, *length);
        buffer_.erase(0, frame_codec::kHeaderBytes + *length);
        return frame;
      }
    }
    if (closed_.load()) return std::nullopt;
    ssize_t count = ::read(read_fd_, chunk, sizeof chunk);
    if (count > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(count));
      continue;
    }
    if (count == 0) return std::nullopt;  // the peer closed its side
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(read_fd_, POLLIN)) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
}

void PipeTransport::close() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  // Must come before taking send_mu_: a sender waiting on a full pipe holds that lock until this
  // wakes it.
  [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  std::lock_guard lock(send_mu_);
  // Under the lock no write is in progress, so the descriptor cannot be closed beneath one. The
  // read end stays open until the destructor, as a receive() may still be using it.
  if (write_fd_ >= 0) {
    ::close(write_fd_);
    write_fd_ = -1;
  }
}

}  // namespace vellumor::runtime
