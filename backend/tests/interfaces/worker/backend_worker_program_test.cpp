// The real backend with its worker: /health, the worker's name, death with the
// backend, and the ordered stop through /internal/shutdown.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/backend_process.h"
#include "support/temp_dir.h"
#include "worker_test_helpers.h"

namespace {

// Returns only the `daemon_process` member, or JSON null when the backend gave no answer, which
// then fails the caller's comparisons.
nlohmann::json health(const BackendProcess& backend) {
  httplib::Client client = backend.client();
  client.set_read_timeout(60, 0);
  auto response = client.Get("/health");
  if (!response) return nullptr;
  return nlohmann::json::parse(response->body)["daemon_process"];
}

// The test helper switches the worker off unless asked.
BackendProcess::Options with_worker() { return {.env = {{"DISABLE_AUTO_DAEMON", std::nullopt}}}; }

std::vector<int> worker_pids(const BackendProcess& backend) {
  // The worker is forked by the backend's spawner thread, not its main thread.
  std::vector<int> pids;
  // Each entry of this folder is named after a thread id, and the kernel lists children separately
  // for the thread that forked them. Asking about the main thread alone would miss the worker.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(backend.pid()) + "/task")) {
    for (int pid : child_pids_of_task(backend.pid(), std::stoi(task.path().filename().string())))
      pids.push_back(pid);
  }
  return pids;
}

TEST(BackendWorkerProgramTest, HealthShowsTheNamedWorkerUnlessSwitchedOff) {
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start(with_worker()));
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  nlohmann::json daemon = health(backend);
  EXPECT_EQ(daemon["running"], true);
  ASSERT_TRUE(daemon["pid"].is_number());
  const int worker = daemon["pid"].get<int>();
  // Comparing whole lists also proves that the backend has no other child.
  EXPECT_EQ(worker_pids(backend), std::vector<int>{worker});
  // The process takes its name after it has started, so the pid can be known a moment before the
  // name is right.
  EXPECT_TRUE(eventually([&] { return process_name(worker) == "AutopilotDaemon"; }));

  // The ordered stop ends both.
  httplib::Client client = backend.client();
  client.set_read_timeout(60, 0);
  auto response = client.Post("/internal/shutdown", "{}", "application/json");
  ASSERT_TRUE(response);
  // Nothing is signalled here: code 0 means the backend ended by itself after the request, as a
  // death by signal would give 128 or more.
  EXPECT_EQ(backend.wait_exit(30.0), 0);
  EXPECT_TRUE(eventually([&] { return process_is_gone(worker); }));
  const std::string log = read_file(backend.log_file());
  EXPECT_NE(log.find("守护进程已成功停止"), std::string::npos) << log;
  // Both messages go to one log file, so their positions stand for the order in which they were
  // written.
  EXPECT_LT(log.find("守护进程已停止"), log.find("持久化消费者线程已停止"))
      << "the writer stops after the worker";

  TempDir off_dir;
  BackendProcess off(off_dir.path());
  ASSERT_TRUE(off.start({.env = {{"DISABLE_AUTO_DAEMON", "yes"}}}));
  ASSERT_TRUE(off.wait_ready()) << off.stderr_text();
  // Compares the whole object, so an additional member, such as a message about a dead worker,
  // would fail it.
  EXPECT_EQ(health(off), (nlohmann::json{{"running", false}, {"pid", nullptr}}));
  EXPECT_TRUE(worker_pids(off).empty());
  EXPECT_EQ(off.stop(SIGTERM), 0);
}

TEST(BackendWorkerProgramTest, KillingTheBackendTakesTheWorkerDown) {
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start(with_worker()));
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  nlohmann::json daemon = health(backend);
  ASSERT_TRUE(daemon["pid"].is_number());
  // Asked for in advance, because a killed backend can no longer tell the pid.
  const int worker = daemon["pid"].get<int>();
  // SIGKILL leaves the backend no chance to stop its worker, so the worker must end without being
  // told.
  backend.stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_is_gone(worker); }, std::chrono::seconds(10)));
}

}  // namespace
