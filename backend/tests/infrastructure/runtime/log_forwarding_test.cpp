// The worker's log forwarding: a record never waits for the channel.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/runtime/channel/channel_endpoint.h"
#include "infrastructure/runtime/worker/log_forwarding.h"
#include "support/temp_dir.h"

namespace vellumor::runtime {
namespace {

// A channel to a backend that reads nothing until the gate opens: every send
// waits, as a write into a full pipe does.
class GatedTransport final : public FrameTransport {
 public:
  bool send(std::string_view frame) override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_ || closed_; });
    if (closed_) return false;
    sent_.emplace_back(frame);
    return true;
  }
  std::optional<std::string> receive() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_; });
    return std::nullopt;
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  std::string sent_text() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& frame : sent_) all += frame;
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  bool closed_ = false;
  std::vector<std::string> sent_;
};

// Fault: the record was sent where it was logged. The worker's channel reader
// logs when it applies a stop signal; with the pipe to the backend full and
// the backend waiting for the worker to read an answer, both stopped for good.
TEST(LogForwardingTest, LoggingNeverWaitsForTheChannelAndTheLastLinesAreSentBeforeItEnds) {
  auto transport = std::make_unique<GatedTransport>();
  GatedTransport& gate = *transport;
  auto endpoint = std::make_shared<ChannelEndpoint>(std::move(transport), "worker");
  install_log_forwarding(endpoint);

  // Sent inline, these calls would wait at the closed gate for ever.
  auto log = logging::get_logger("tests.log_forwarding");
  VLOG_INFO(log, "[NovelStopSignal] 本地停止信号已设置: n1");
  VLOG_INFO(log, "守护进程已停止");

  gate.open();
  EXPECT_TRUE(finish_log_forwarding(std::chrono::seconds(30)));
  const std::string sent = gate.sent_text();
  EXPECT_LT(sent.find("本地停止信号已设置"), sent.find("守护进程已停止")) << sent;
  EXPECT_NE(sent.find("守护进程已停止"), std::string::npos) << sent;
  endpoint->close();
}

// The backend writes the worker's records into its own file; each line keeps
// the pid of the process that logged it.
TEST(RelogForwardedRecordTest, LinesKeepTheWorkersPid) {
  TempDir dir;
  const auto file = dir / "vellumor.log";
  logging::setup_logging(20, file.string());
  relog_forwarded_record(Json{{"k", "log"},
                              {"lv", 20},
                              {"lg", "autopilot.daemon"},
                              {"m", "守护进程已启动"},
                              {"f", "worker.cpp"},
                              {"l", 7},
                              {"t", 1765700000000LL},
                              {"p", 4242}});
  VLOG_INFO(logging::get_logger("tests.relog"), "后端自己的记录");
  logging::setup_logging(20, "");

  const std::string content = read_file(file);
  EXPECT_NE(content.find("pid=4242   autopilot.daemon"), std::string::npos) << content;
  EXPECT_NE(content.find("pid=" + std::to_string(::getpid())), std::string::npos) << content;
  EXPECT_EQ(content.find("pid=4242", content.find("守护进程已启动")), std::string::npos)
      << "the scope ended with the record";
}

}  // namespace
}  // namespace vellumor::runtime
