// The worker's body and the real worker program: heartbeat, active-novel
// steps, stop event, forwarded logs, process name and death with its parent.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "infrastructure/runtime/channel/in_process_transport.h"
#include "infrastructure/runtime/platform/child_process.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "infrastructure/runtime/worker/parent_link.h"
#include "infrastructure/runtime/worker/worker_daemon.h"
#include "infrastructure/runtime/worker/worker_host.h"
#include "interfaces/worker/autopilot_worker.h"
#include "support/backend_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "worker_test_helpers.h"

namespace vellumor::interfaces {
namespace {

using runtime::Json;

// A daemon whose novels and failures the test decides.
class ScriptedDaemon final : public runtime::WorkerDaemon {
 public:
  double poll_interval_seconds() const override { return poll_seconds; }
  std::vector<std::string> get_active_novels() override {
    // The exchange clears the flag as it reads it, so one setting fails exactly one pass and the
    // next one lists the novels again.
    if (fail_next_pass.exchange(false)) throw std::runtime_error("数据库暂时不可用");
    return {"A", "B"};
  }
  void process_novel(const std::string& novel_id) override {
    // The worker's thread appends here while the test's thread counts, so both go through `mu`.
    std::lock_guard lock(mu);
    steps.push_back(novel_id);
  }
  std::size_t step_count() {
    std::lock_guard lock(mu);
    return steps.size();
  }

  // A plain double without a lock: set it before the worker's thread starts, as the test with the
  // 60 s interval does.
  double poll_seconds = 0.01;
  std::atomic<bool> fail_next_pass{false};
  std::mutex mu;
  std::vector<std::string> steps;
};

// The backend's end (a host over its own dictionary) and the worker's body on
// a thread of this process.
class InProcessWorker {
 public:
  // The order matters: the host listens on its end before the link starts on the other, and the
  // thread comes last because it uses `*link`. The lambda copies `builder`, since the parameter is
  // gone once the constructor returns.
  explicit InProcessWorker(DaemonBuilder builder) {
    auto [backend_end, worker_end] = runtime::make_in_process_transport_pair();
    host = std::make_unique<runtime::WorkerHost>(std::move(backend_end), dict, nullptr);
    host->start();
    link = std::make_unique<runtime::ParentLink>(std::move(worker_end));
    link->start();
    body =
        std::thread([this, builder] { exit_code = run_autopilot_daemon_process(*link, builder); });
  }
  // Works whether or not the test has already joined. The shared state and the streaming bus
  // belong to the whole process, so they are reset for the next test, and only after the thread
  // that uses them has ended.
  ~InProcessWorker() {
    link->stop_event().set();
    if (body.joinable()) body.join();
    runtime::install_shared_state(nullptr);
    runtime::reset_streaming_bus_for_test();
  }
  // Joining first makes the thread's write to `exit_code` visible to this read. Call it once: a
  // second join of the same thread throws.
  int join() {
    body.join();
    return exit_code;
  }

  std::shared_ptr<runtime::LocalSharedDict> dict = std::make_shared<runtime::LocalSharedDict>();
  std::unique_ptr<runtime::WorkerHost> host;
  std::unique_ptr<runtime::ParentLink> link;
  std::thread body;
  // Stays -1 until the body has returned, so it cannot be mistaken for the codes 0 and 1 that the
  // tests expect.
  int exit_code = -1;
};

TEST(AutopilotWorkerBodyTest, StepsEveryActiveNovelStampsTheHeartbeatAndEndsOnShutdown) {
  LogCapture log;
  auto daemon = std::make_shared<ScriptedDaemon>();
  // The worker takes its daemon as a `unique_ptr`, but the test must go on reading steps and
  // setting failures. This wrapper is what the worker owns, while the scripted daemon behind it
  // stays shared.
  struct Forward final : runtime::WorkerDaemon {
    explicit Forward(std::shared_ptr<ScriptedDaemon> d) : d(std::move(d)) {}
    double poll_interval_seconds() const override { return d->poll_interval_seconds(); }
    std::vector<std::string> get_active_novels() override { return d->get_active_novels(); }
    void process_novel(const std::string& id) override { d->process_novel(id); }
    std::shared_ptr<ScriptedDaemon> d;
  };
  InProcessWorker worker([daemon] { return std::make_unique<Forward>(daemon); });

  // Each pass handles A and B, so four steps mean two whole passes.
  ASSERT_TRUE(eventually([&] { return daemon->step_count() >= 4; }));
  EXPECT_TRUE(worker.dict->get("_daemon_heartbeat").has_value())
      << "the heartbeat lands in the backend's dictionary";
  {
    std::lock_guard lock(daemon->mu);
    // Only the first four steps are compared, because the worker is still running and may have
    // added more by now. The lock keeps the vector from growing during the copy.
    EXPECT_EQ(std::vector<std::string>(daemon->steps.begin(), daemon->steps.begin() + 4),
              (std::vector<std::string>{"A", "B", "A", "B"}));
  }

  // The thrown error has to end up in the log without ending the loop: the same worker must still
  // take the signals below and leave with code 0.
  daemon->fail_next_pass = true;
  ASSERT_TRUE(eventually([&] { return log.contains("守护进程异常: 数据库暂时不可用"); }));

  // A stop signal from the backend reaches the worker's flag on the control lane.
  ASSERT_TRUE(worker.host->send_control({std::string(runtime::kStopSignal), "A"}));
  ASSERT_TRUE(eventually([] { return runtime::is_novel_stopped("A"); }));
  // Worker and test share one process here, so a flag left set for "A" would still be seen by
  // later tests.
  runtime::clear_all_stop_signals();

  ASSERT_TRUE(worker.host->send_shutdown());
  // The join comes before the log checks, so the message written at the end of the body is there
  // to be found.
  EXPECT_EQ(worker.join(), 0);
  EXPECT_TRUE(log.contains("守护进程已启动（独立进程），开始轮询..."));
  EXPECT_TRUE(log.contains("守护进程已停止"));
}

TEST(AutopilotWorkerBodyTest, AStartSignalEndsTheWaitBetweenPasses) {
  auto daemon = std::make_shared<ScriptedDaemon>();
  // Has to precede the construction of `worker`, whose thread reads the value.
  daemon->poll_seconds = 60;
  struct Forward final : runtime::WorkerDaemon {
    explicit Forward(std::shared_ptr<ScriptedDaemon> d) : d(std::move(d)) {}
    double poll_interval_seconds() const override { return d->poll_interval_seconds(); }
    std::vector<std::string> get_active_novels() override { return d->get_active_novels(); }
    void process_novel(const std::string& id) override { d->process_novel(id); }
    std::shared_ptr<ScriptedDaemon> d;
  };
  InProcessWorker worker([daemon] { return std::make_unique<Forward>(daemon); });
  // Two steps are the first pass over A and B; the worker then has nothing to do until its 60 s
  // wait ends.
  ASSERT_TRUE(eventually([&] { return daemon->step_count() >= 2; }));
  // The next pass would come a minute later; a start makes it come now.
  ASSERT_TRUE(worker.host->send_control({std::string(runtime::kStartSignal), "A"}));
  EXPECT_TRUE(eventually([&] { return daemon->step_count() >= 4; }));
  ASSERT_TRUE(worker.host->send_shutdown());
  EXPECT_EQ(worker.join(), 0);
}

TEST(AutopilotWorkerBodyTest, ADaemonThatCannotBeBuiltEndsTheWorkerWithItsError) {
  LogCapture log;
  InProcessWorker worker([]() -> std::unique_ptr<runtime::WorkerDaemon> {
    throw std::invalid_argument("Invalid logging level: 'nope'");
  });
  // No shutdown is sent: the error thrown by the builder must end the body by itself, with code 1
  // instead of 0.
  EXPECT_EQ(worker.join(), 1);
  EXPECT_TRUE(log.contains("守护进程初始化失败: Invalid logging level: 'nope'")) << log.dump();
  EXPECT_TRUE(log.contains("守护进程已停止"));
}

// The real program as the worker, started by a shell so the test can kill
// its parent. This test process plays the backend over the shell's pipes.
TEST(AutopilotWorkerProgramTest, NamesItselfForwardsItsLogsBeatsAndDiesWithItsParent) {
  TempDir dir;
  ScopedEnv env;
  env.set("VELLUMOR_PROD_DATA_DIR", (dir / "data").string())
      .set("LOG_LEVEL", "INFO")
      .set("LOG_FILE", std::nullopt);
  LogCapture log;
  // The program's path follows the script as an argument, so the shell sees it as `$0` and no
  // quoting of the path is needed. The trailing `true` matters: a shell may replace itself with
  // its last command, and then the worker would be the shell's own process and not its child.
  auto shell = runtime::ChildProcess::spawn(
      "/bin/sh",
      {"-c", "\"$0\" --autopilot-worker --log-level=20; true", BackendProcess::program().string()});
  auto dict = std::make_shared<runtime::LocalSharedDict>();
  runtime::WorkerHost host(shell->take_transport(), dict, nullptr);
  host.start();

  // The heartbeat can only get into this dictionary over the pipes, so its presence shows that the
  // real program is up and connected.
  ASSERT_TRUE(eventually([&] { return dict->get("_daemon_heartbeat").has_value(); },
                         std::chrono::seconds(20)))
      << log.dump();
  ASSERT_TRUE(eventually([&] { return log.contains("守护进程已启动（独立进程），开始轮询..."); }))
      << log.dump();
  // Must be read while the shell lives, since an orphaned worker is no longer listed under it.
  auto children = child_pids(shell->pid());
  ASSERT_EQ(children.size(), 1u);
  const int worker_pid = children[0];
  // The name has 15 characters, the most that Linux keeps for a process name, so it comes back
  // uncut.
  EXPECT_EQ(process_name(worker_pid), "AutopilotDaemon");

  // The signal is meant for the shell alone; the worker has to notice the loss of its parent and
  // end itself.
  shell->kill();
  EXPECT_TRUE(eventually([&] { return process_is_gone(worker_pid); }, std::chrono::seconds(5)))
      << "the worker outlived its parent";
  // The worker inherited the shell's pipe ends, so the host sees the channel close only when both
  // processes have let go of them.
  EXPECT_TRUE(host.wait_closed(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vellumor::interfaces
