#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/sink.h>

// A sink that hands each record to a thread of its own, which writes it to
// the sink behind it: the thread that logs never waits for the console, the
// file or another thread's write. The queue is bounded; a record that finds
// it full is dropped and counted, and the writer says how many in a warning
// of its own once it has caught up. The writer takes what has queued up as
// one batch and flushes the sink behind after each.
//
//   auto quick = std::make_shared<AsyncSink>(file_and_console, 8192);
//   auto log = std::make_shared<spdlog::logger>("server.access", quick);
//
// Thread safety: every call may come from any thread.
namespace vellumor::logging {

class AsyncSink final : public spdlog::sinks::sink {
 public:
  // `capacity`: records waiting at most; at least one.
  AsyncSink(std::shared_ptr<spdlog::sinks::sink> target, std::size_t capacity);
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;
  // Writes what is queued, then ends the writer.
  ~AsyncSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  // Returns once every record logged before the call is written (or dropped),
  // then flushes the sink behind.
  void flush() override;
  // The sink behind formats the records.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Records dropped since the start because the queue was full.
  std::uint64_t dropped() const;

  // True on the writer thread of any AsyncSink: a sink behind one may keep
  // the bytes of a record for the flush that ends each batch, so that a
  // batch costs a write per sink and not one per record.
  static bool on_writer_thread();

 private:
  void write_queued();

  const std::shared_ptr<spdlog::sinks::sink> target_;
  const std::size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable queued_cv_;                   // records to write, or the end
  std::condition_variable written_cv_;                  // a batch written
  std::vector<spdlog::details::log_msg_buffer> queue_;  // guarded by mu_
  std::uint64_t taken_ = 0;          // records queued or dropped, ever; guarded by mu_
  std::uint64_t done_ = 0;           // of those, written or dropped; guarded by mu_
  std::uint64_t unreported_ = 0;     // dropped since the last warning; guarded by mu_
  std::uint64_t dropped_total_ = 0;  // guarded by mu_
  bool writer_waiting_ = false;      // guarded by mu_
  bool ending_ = false;              // guarded by mu_
  std::thread writer_;
};

}  // namespace vellumor::logging
