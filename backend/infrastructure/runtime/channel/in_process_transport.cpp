/*
 * Connects two transports in memory through a pair of one-way queues, each with its own lock and
 * condition variable. Each end writes to one queue and reads from the other, and closing an end
 * marks both, so the peer's reads and writes learn of it.
 */
#include "infrastructure/runtime/channel/in_process_transport.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace vellumor::runtime {

namespace {

// One direction of the pair.
struct Lane {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::string> frames;  // Guarded by mu.
  bool writer_closed = false;      // Guarded by mu.
  bool reader_closed = false;      // Guarded by mu.
};

class InProcessTransport final : public FrameTransport {
 public:
  InProcessTransport(std::shared_ptr<Lane> in, std::shared_ptr<Lane> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~InProcessTransport() override { close(); }

  bool send(std::string_view frame) override {
    std::lock_guard lock(out_->mu);
    if (out_->writer_closed || out_->reader_closed) return false;
    out_->frames.emplace_back(frame);
    out_->ready.notify_all();
    return true;
  }

  std::optional<std::string> receive() override {
    std::unique_lock lock(in_->mu);
    in_->ready.wait(
        lock, [&] { return in_->reader_closed || !in_->frames.empty() || in_->writer_closed; });
    // Frames queued before the writer closed are still delivered, and the end shows only once the
    // queue is empty. A reader that closed its own side gets nothing more, even if frames remain.
    if (in_->reader_closed || in_->frames.empty()) return std::nullopt;
    std::string frame = std::move(in_->frames.front());
    in_->frames.pop_front();
    return frame;
  }

  void close() override {
    {
      // The two locks are taken one after the other, never together, so both ends can close at
      // once without deadlock.
      std::lock_guard lock(out_->mu);
      out_->writer_closed = true;
      out_->ready.notify_all();
    }
    std::lock_guard lock(in_->mu);
    in_->reader_closed = true;
    in_->ready.notify_all();
  }

 private:
  std::shared_ptr<Lane> in_;
  std::shared_ptr<Lane> out_;
};

}  // namespace

std::pair<std::unique_ptr<FrameTransport>, std::unique_ptr<FrameTransport>>
make_in_process_transport_pair() {
  auto a_to_b = std::make_shared<Lane>();
  auto b_to_a = std::make_shared<Lane>();
  // The lanes are crossed: the first end reads b_to_a and writes a_to_b.
  return {std::make_unique<InProcessTransport>(b_to_a, a_to_b),
          std::make_unique<InProcessTransport>(a_to_b, b_to_a)};
}

}  // namespace vellumor::runtime
