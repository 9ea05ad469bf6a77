#include "infrastructure/logging/async_sink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace vellumor::logging {
namespace {

// Records what reaches it; while closed, the writer waits inside it, as it
// would on a console or a disk that does not take bytes.
class GatedSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    levels_.push_back(msg.level);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void close() { set_open(false); }
  void open() { set_open(true); }
  void wait_entered(int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= count; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<spdlog::level::level_enum> levels() const {
    std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  void set_open(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
  std::vector<std::string> lines_;
  std::vector<spdlog::level::level_enum> levels_;
};

TEST(AsyncSinkTest, WritesInOrderAndAFlushWaitsForWhatCameBefore) {
  auto target = std::make_shared<GatedSink>();
  auto queued = std::make_shared<AsyncSink>(target, 64);
  spdlog::logger log("server.access", queued);
  for (int idx = 0; idx < 40; ++idx) log.info("line {}", idx);
  log.flush();
  const auto lines = target->lines();
  ASSERT_EQ(lines.size(), 40u);
  for (int idx = 0; idx < 40; ++idx)
    EXPECT_EQ(lines[static_cast<std::size_t>(idx)], "line " + std::to_string(idx));
  EXPECT_EQ(queued->dropped(), 0u);
}

// A writer that cannot write never holds up the thread that logs: what
// finds the queue full is dropped, and a warning says how many.
TEST(AsyncSinkTest, AFullQueueDropsNewLinesAndSaysHowMany) {
  auto target = std::make_shared<GatedSink>();
  auto queued = std::make_shared<AsyncSink>(target, 4);
  spdlog::logger log("server.access", queued);
  target->close();
  log.info("first");
  target->wait_entered(1);  // the writer holds "first" and waits
  for (int idx = 0; idx < 7; ++idx) log.info("next {}", idx);
  EXPECT_EQ(queued->dropped(), 3u);
  target->open();
  log.flush();
  EXPECT_EQ(target->lines(), (std::vector<std::string>{"first", "next 0", "next 1", "next 2",
                                                       "next 3", "日志写不过来，已丢弃 3 行"}));
  EXPECT_EQ(target->levels().back(), spdlog::level::warn);

  // Room again: nothing more is dropped, and nothing is said again.
  log.info("later");
  log.flush();
  EXPECT_EQ(target->lines().back(), "later");
  EXPECT_EQ(queued->dropped(), 3u);
}

TEST(AsyncSinkTest, EndingWritesWhatIsStillQueued) {
  auto target = std::make_shared<GatedSink>();
  {
    auto queued = std::make_shared<AsyncSink>(target, 16);
    spdlog::logger log("server.access", queued);
    for (int idx = 0; idx < 10; ++idx) log.info("line {}", idx);
  }
  EXPECT_EQ(target->lines().size(), 10u);
}

}  // namespace
}  // namespace vellumor::logging
