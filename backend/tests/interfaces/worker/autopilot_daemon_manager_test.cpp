// The worker-process manager: start, status, the escalating stop, and the stop
// order that lets the worker's last writes reach the database.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/queue/command_channel.h"
#include "infrastructure/runtime/channel/in_process_transport.h"
#include "infrastructure/runtime/platform/child_process.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "infrastructure/runtime/worker/parent_link.h"
#include "infrastructure/runtime/worker/worker_daemon.h"
#include "interfaces/worker/autopilot_daemon_manager.h"
#include "interfaces/worker/autopilot_worker.h"
#include "support/backend_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "worker_test_helpers.h"

namespace vellumor::interfaces {
namespace {

using runtime::Json;

// A worker process played by a thread of this process. `on_stop` runs in the
// worker when its body has ended, before the thread finishes (its last words).
class ThreadWorkerProcess final : public runtime::WorkerProcess {
 public:
  ThreadWorkerProcess(bool obey_shutdown, std::function<void(runtime::ParentLink&)> on_stop)
      : obey_shutdown_(obey_shutdown) {
    auto [backend_end, worker_end] = runtime::make_in_process_transport_pair();
    backend_end_ = std::move(backend_end);
    link_ = std::make_unique<runtime::ParentLink>(std::move(worker_end));
    link_->start();
    thread_ = std::thread([this, on_stop] {
      if (obey_shutdown_) {
        link_->stop_event().wait_for(std::chrono::seconds(30));
      } else {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return killed_; });
      }
      if (on_stop) on_stop(*link_);
      link_->close();
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~ThreadWorkerProcess() override {
    kill();
    thread_.join();
  }

  int pid() const override { return 424242; }
  bool is_alive() override {
    std::lock_guard lock(mu_);
    return !ended_;
  }
  bool wait_for(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  void terminate() override { ++terminate_calls; }
  void kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
    changed_.notify_all();
  }
  std::unique_ptr<runtime::FrameTransport> take_transport() override {
    return std::move(backend_end_);
  }

  std::atomic<int> terminate_calls{0};

 private:
  const bool obey_shutdown_;
  std::unique_ptr<runtime::FrameTransport> backend_end_;
  std::unique_ptr<runtime::ParentLink> link_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool killed_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// Records what reaches the writer's queue and when the consumer is stopped.
struct RecordingWriter {
  struct Channel final : persistence::CommandChannel {
    explicit Channel(RecordingWriter& writer) : writer(writer) {}
    bool submit(persistence::PersistenceCommand command) override {
      std::lock_guard lock(writer.mu);
      writer.events.push_back(command.command_type);
      return true;
    }
    std::optional<std::future<persistence::CommandResult>> submit_tracked(
        persistence::PersistenceCommand command) override {
      submit(command);
      std::promise<persistence::CommandResult> done;
      done.set_value({});
      return done.get_future();
    }
    std::optional<std::size_t> outstanding() const override { return 0; }
    RecordingWriter& writer;
  };

  std::mutex mu;
  std::vector<std::string> events;
  int consumer_starts = 0;
  std::shared_ptr<Channel> channel = std::make_shared<Channel>(*this);

  WorkerPersistenceHooks hooks() {
    WorkerPersistenceHooks hooks;
    hooks.ensure_consumer = [this] {
      std::lock_guard lock(mu);
      return ++consumer_starts == 1;
    };
    hooks.stop_consumer = [this] {
      std::lock_guard lock(mu);
      events.push_back("consumer stopped");
    };
    hooks.commands = [this]() -> std::shared_ptr<persistence::CommandChannel> { return channel; };
    return hooks;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

BackendSettings settings_with_daemon(bool disabled) {
  BackendSettings settings;
  settings.disable_auto_daemon = disabled;
  return settings;
}

class ManagerTest : public ::testing::Test {
 protected:
  // The data folder is resolved once per process: each test resolves its own,
  // or the workers of later tests were recorded in the first test's folder,
  // made again after that test had removed it.
  ManagerTest() {
    env.set("VELLUMOR_PROD_DATA_DIR", (dir / "data").string());
    paths::reset_data_dir_for_test();
  }
  ~ManagerTest() override {
    runtime::install_shared_state(nullptr);
    runtime::reset_streaming_bus_for_test();
    paths::reset_data_dir_for_test();
  }

  AutopilotDaemonManagerOptions options(
      std::function<std::unique_ptr<runtime::WorkerProcess>()> factory) {
    AutopilotDaemonManagerOptions options;
    options.settings_provider = [] { return settings_with_daemon(false); };
    options.process_factory = std::move(factory);
    options.persistence = writer.hooks();
    options.bootstrap = [] { return Json::object(); };
    // Generous: a loaded machine must not turn an obeying worker into a
    // stubborn one. The escalation tests shorten them.
    options.stop_wait = std::chrono::seconds(30);
    return options;
  }
  static AutopilotDaemonManagerOptions with_short_waits(AutopilotDaemonManagerOptions options) {
    options.stop_wait = std::chrono::milliseconds(300);
    options.terminate_wait = std::chrono::milliseconds(200);
    options.kill_wait = std::chrono::milliseconds(200);
    return options;
  }

  RecordingWriter writer;
  TempDir dir;
  ScopedEnv env;
};

// Fault: the consumer used to be stopped before the worker, so whatever the
// worker queued while it was being stopped was never written.
TEST_F(ManagerTest, StopsTheWorkerBeforeDrainingTheWriterSoItsLastWritesLand) {
  LogCapture log;
  AutopilotDaemonManager manager(options([] {
    return std::make_unique<ThreadWorkerProcess>(/*obey_shutdown=*/true,
                                                 [](runtime::ParentLink& link) {
                                                   persistence::PersistenceCommand command;
                                                   command.command_type = "update_novel_state";
                                                   link.command_channel()->submit(command);
                                                 });
  }));
  manager.start();
  DaemonStatus running = manager.status();
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.pid, 424242);

  manager.stop();
  EXPECT_EQ(writer.snapshot(),
            (std::vector<std::string>{"update_novel_state", "consumer stopped"}));
  EXPECT_TRUE(log.contains("正在停止守护进程..."));
  EXPECT_TRUE(log.contains("守护进程已成功停止"));
  DaemonStatus stopped = manager.status();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.pid, std::nullopt);
}

TEST_F(ManagerTest, AWorkerThatIgnoresTheStopIsTerminatedThenKilled) {
  LogCapture log;
  AutopilotDaemonManager manager(with_short_waits(options(
      [] { return std::make_unique<ThreadWorkerProcess>(/*obey_shutdown=*/false, nullptr); })));
  manager.start();
  manager.stop();
  EXPECT_TRUE(log.contains("守护进程未在超时时间内停止，强制终止"));
  EXPECT_TRUE(log.contains("守护进程仍未停止，使用 SIGKILL"));
  EXPECT_FALSE(log.contains("守护进程已成功停止"));
  EXPECT_EQ(writer.snapshot(), std::vector<std::string>{"consumer stopped"});
}

TEST_F(ManagerTest, StartsOnceReportsAWorkerThatEndedAndHonoursTheSwitch) {
  LogCapture log;
  std::vector<ThreadWorkerProcess*> started;
  AutopilotDaemonManager manager(options([&] {
    auto process = std::make_unique<ThreadWorkerProcess>(/*obey_shutdown=*/false, nullptr);
    started.push_back(process.get());
    return process;
  }));
  manager.start();
  manager.start();
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(log.count("守护进程已在运行，跳过重复启动"), 1u);
  EXPECT_EQ(writer.consumer_starts, 1) << "the second start returned before the writer";

  started[0]->kill();  // the worker ends by itself
  ASSERT_TRUE(eventually([&] { return !manager.status().running; }));
  EXPECT_EQ(manager.status().pid, 424242) << "the old pid stays until stop";
  manager.stop();

  AutopilotDaemonManagerOptions disabled =
      options([&]() -> std::unique_ptr<runtime::WorkerProcess> {
        ADD_FAILURE() << "no worker when the switch is off";
        return nullptr;
      });
  disabled.settings_provider = [] { return settings_with_daemon(true); };
  RecordingWriter disabled_writer;
  disabled.persistence = disabled_writer.hooks();
  AutopilotDaemonManager off(disabled);
  off.start();
  EXPECT_TRUE(log.contains("守护进程自动启动已禁用（DISABLE_AUTO_DAEMON=1）"));
  EXPECT_FALSE(off.status().running);
  EXPECT_EQ(off.status().pid, std::nullopt);
  off.stop();
  EXPECT_EQ(disabled_writer.snapshot(), std::vector<std::string>{"consumer stopped"})
      << "stop still stops the writer";
}

// Fault: with the worker switched off, a restart stopped the writer and
// never started it again, so every later write waited out its time-out.
TEST_F(ManagerTest, ARestartWithTheWorkerSwitchedOffKeepsTheWriterRunning) {
  AutopilotDaemonManagerOptions disabled = options([]() -> std::unique_ptr<runtime::WorkerProcess> {
    ADD_FAILURE() << "no worker when the switch is off";
    return nullptr;
  });
  disabled.settings_provider = [] { return settings_with_daemon(true); };
  std::atomic<bool> consumer_running{true};  // the start-up sequence started it
  disabled.persistence.ensure_consumer = [&] { return !consumer_running.exchange(true); };
  disabled.persistence.stop_consumer = [&] { consumer_running = false; };
  AutopilotDaemonManager manager(disabled);
  manager.start();
  manager.restart();
  EXPECT_TRUE(consumer_running.load());
  manager.stop();
  EXPECT_FALSE(consumer_running.load()) << "a stop still stops the writer";

  // A writer that cannot be started is said in the log; with the worker
  // switched off nothing else needs it, so the start goes on.
  LogCapture log;
  disabled.persistence.ensure_consumer = []() -> bool {
    throw std::runtime_error("队列文件无法打开");
  };
  AutopilotDaemonManager unstartable(disabled);
  EXPECT_NO_THROW(unstartable.start());
  EXPECT_NE(log.dump().find("持久化消费者启动失败: 队列文件无法打开"), std::string::npos)
      << log.dump();
  unstartable.stop();
}

// The real worker program as the manager's child.
TEST_F(ManagerTest, RunsTheRealWorkerAndStopsItGracefully) {
  LogCapture log;
  AutopilotDaemonManagerOptions real = options([] {
    return runtime::ChildProcess::spawn(BackendProcess::program(),
                                        {"--autopilot-worker", "--log-level=20"});
  });
  AutopilotDaemonManager manager(real);
  manager.start();
  DaemonStatus status = manager.status();
  ASSERT_TRUE(status.running);
  ASSERT_TRUE(status.pid.has_value());
  ASSERT_TRUE(eventually([] { return runtime::get_shared_state_repository()->is_daemon_alive(); },
                         std::chrono::seconds(20)))
      << log.dump();
  EXPECT_EQ(process_name(*status.pid), "AutopilotDaemon");

  manager.stop();
  EXPECT_TRUE(log.contains("守护进程已成功停止")) << log.dump();
  EXPECT_TRUE(log.contains("守护进程已停止")) << "the worker's own last line was forwarded";
  EXPECT_TRUE(process_is_gone(*status.pid));
}

// A real child that ignores both the stop event and SIGTERM.
TEST_F(ManagerTest, ARealChildThatIgnoresTerminateIsKilled) {
  LogCapture log;
  int pid = 0;
  AutopilotDaemonManager manager(with_short_waits(options([&] {
    auto child =
        runtime::ChildProcess::spawn("/bin/sh", {"-c", "trap '' TERM; while :; do sleep 1; done"});
    pid = child->pid();
    return child;
  })));
  manager.start();
  manager.stop();
  EXPECT_TRUE(log.contains("守护进程仍未停止，使用 SIGKILL"));
  EXPECT_TRUE(process_is_gone(pid));
}

}  // namespace
}  // namespace vellumor::interfaces
