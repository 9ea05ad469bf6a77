#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumor::runtime {

// A two-way carrier of whole frames between the backend and its worker. The
// frame bytes are opaque here; the channel endpoint gives them meaning.
//
// Thread safety: one thread may receive while others send; sends are
// serialised by the implementation. close() may be called from any thread and
// wakes a blocked receive().
class FrameTransport {
 public:
  virtual ~FrameTransport() = default;

  // Sends one frame. False once the transport is closed or the peer is gone;
  // never throws.
  virtual bool send(std::string_view frame) = 0;

  // Blocks until the next frame arrives. nullopt when the peer closed its side,
  // the transport was closed, or the byte stream is damaged.
  virtual std::optional<std::string> receive() = 0;

  // Ends the transport: the peer's receive() sees the end after the frames
  // already sent, a local receive() returns nullopt and later sends fail.
  // Idempotent.
  virtual void close() = 0;
};

}  // namespace vellumor::runtime
