#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/runtime/channel/frame_transport.h"

namespace vellumor::runtime {

// Frames over a pair of file descriptors (the worker's stdin and stdout pipes),
// each frame length-prefixed (frame_codec.h). Both descriptors are switched to
// non-blocking mode and owned by the transport, which closes them.
//
// Writing to a pipe whose reader is gone must not kill the process, so the
// first transport makes the process ignore SIGPIPE; a send then just fails.
class PipeTransport final : public FrameTransport {
 public:
  // Takes ownership of `read_fd` and `write_fd` (either may be -1 for a
  // one-way transport). Throws std::system_error when the wake-up descriptor
  // cannot be made.
  PipeTransport(int read_fd, int write_fd);
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;
  // REQUIRES: no thread is inside receive() or send().
  ~PipeTransport() override;

  bool send(std::string_view frame) override;
  std::optional<std::string> receive() override;
  void close() override;

 private:
  bool wait_ready(int fd, short events);

  // Immutable after construction.
  const int read_fd_;
  const int wake_fd_;

  std::atomic<bool> closed_{false};

  std::mutex send_mu_;
  int write_fd_;  // Guarded by send_mu_; -1 once closed.

  // Used by the receiving thread only.
  std::string buffer_;
};

}  // namespace vellumor::runtime
