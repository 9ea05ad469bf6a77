#include "infrastructure/logging/async_sink.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/threads/background_thread.h"

namespace vellumor::logging {

namespace {

thread_local bool t_writer_thread = false;

}  // namespace

bool AsyncSink::on_writer_thread() { return t_writer_thread; }

AsyncSink::AsyncSink(std::shared_ptr<spdlog::sinks::sink> target, std::size_t capacity)
    : target_(std::move(target)), capacity_(std::max<std::size_t>(capacity, 1)) {
  writer_ = threads::start_background_thread([this] { write_queued(); });
}

AsyncSink::~AsyncSink() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  queued_cv_.notify_one();
  writer_.join();
}

void AsyncSink::log(const spdlog::details::log_msg& msg) {
  // The copy is made before the lock: the lock covers a move only.
  spdlog::details::log_msg_buffer copy(msg);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ++taken_;
    if (queue_.size() >= capacity_) {
      ++done_;
      ++unreported_;
      ++dropped_total_;
      return;
    }
    queue_.push_back(std::move(copy));
    wake = writer_waiting_;
  }
  // Under a crowd the writer is still busy with the last batch: no wake-up,
  // no system call, for most records.
  if (wake) queued_cv_.notify_one();
}

void AsyncSink::flush() {
  {
    std::unique_lock lock(mu_);
    const std::uint64_t wanted = taken_;
    if (writer_waiting_ && !queue_.empty()) queued_cv_.notify_one();
    written_cv_.wait(lock, [&] { return done_ >= wanted; });
  }
  target_->flush();
}

std::uint64_t AsyncSink::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_total_;
}

void AsyncSink::write_queued() {
  t_writer_thread = true;
  std::vector<spdlog::details::log_msg_buffer> batch;
  std::unique_lock lock(mu_);
  while (true) {
    writer_waiting_ = true;
    queued_cv_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    writer_waiting_ = false;
    if (queue_.empty()) return;  // ending, and everything is written
    batch.swap(queue_);
    const std::uint64_t dropped = std::exchange(unreported_, 0);
    lock.unlock();
    for (const auto& record : batch) {
      try {
        target_->log(record);
      } catch (...) {
        // As the console does with a closed stream: the record is lost, the
        // writer goes on.
      }
    }
    if (dropped > 0) {
      const std::string notice = fmt::format("日志写不过来，已丢弃 {} 行", dropped);
      const auto& last = batch.back();
      spdlog::details::log_msg message(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION},
                                       last.logger_name, spdlog::level::warn, notice);
      try {
        target_->log(message);
      } catch (...) {
        // The sink that failed is the one we would report to.
      }
    }
    try {
      target_->flush();
    } catch (...) {
      // The sink that failed is the one we would report to.
    }
    const std::size_t written = batch.size();
    batch.clear();
    lock.lock();
    done_ += written;
    written_cv_.notify_all();
  }
}

}  // namespace vellumor::logging
