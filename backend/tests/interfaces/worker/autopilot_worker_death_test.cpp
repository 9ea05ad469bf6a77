// The autopilot worker process killed under a running backend, on the real
// program: health and the book's status say so at once (the worker's last
// heartbeat still looks fresh), and a start brings a worker back before it
// answers "自动驾驶已启动".

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "interfaces/api/autopilot_worker_fixture.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::ordered_json;

// Every outcome comes back as an object: no HTTP answer gives `_status` 0, and a body that is not
// a JSON object becomes an empty object that still carries the real status. Tests can therefore
// look up members without checking the transport first.
ordered_json call(const BackendProcess& backend, const std::string& method, const std::string& path,
                  const ordered_json& body = nullptr) {
  httplib::Client client = backend.client();
  client.set_read_timeout(60, 0);
  const std::string payload = body.is_null() ? "" : body.dump();
  auto result = method == "GET" ? client.Get(path) : client.Post(path, payload, "application/json");
  if (!result) return ordered_json{{"_status", 0}};
  ordered_json answer = ordered_json::parse(result->body, nullptr, false);
  if (!answer.is_object()) answer = ordered_json::object();
  answer["_status"] = result->status;
  return answer;
}

// Sleeps at most 300 times 100 ms, so 30 s plus whatever the calls of `done` take themselves.
bool worker_state_within_30s(const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(AutopilotWorkerDeathTest, AKilledWorkerIsSeenAtOnceAndAStartBringsOneBack) {
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start(keyless_worker_options()));
  ASSERT_TRUE(backend.wait_ready(60.0)) << backend.stderr_text();
  ASSERT_EQ(call(backend, "POST", "/api/v1/novels/",
                 {{"novel_id", "wd"}, {"title", "书"}, {"author", "甲"}})["_status"],
            201);

  ordered_json health = call(backend, "GET", "/health");
  ASSERT_EQ(health["daemon_process"]["running"], true) << health.dump();
  // Kept from before the kill, both as the target of the signal and to tell the old process from
  // its replacement at the end.
  const long worker = health["daemon_process"]["pid"].get<long>();
  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGKILL), 0);

  // Each try overwrites the outer `health`, so the checks that follow read the very answer that
  // ended the wait. An answer without `daemon_process` yields null, which is not equal to false,
  // so it only leads to another try.
  ASSERT_TRUE(worker_state_within_30s([&] {
    health = call(backend, "GET", "/health");
    return health["daemon_process"]["running"] == false;
  })) << health.dump();
  EXPECT_EQ(health["status"], "degraded");
  EXPECT_TRUE(health["daemon_process"].contains("message")) << health.dump();
  const ordered_json status = call(backend, "GET", "/api/v1/autopilot/wd/status");
  EXPECT_EQ(status["daemon_alive"], false) << status.dump();
  EXPECT_EQ(status["daemon_message"], health["daemon_process"]["message"]);

  // No wait stands between this answer and the next health request: the new worker must already be
  // running when the start returns.
  const ordered_json started =
      call(backend, "POST", "/api/v1/autopilot/wd/start", {{"target_chapters", 1}});
  EXPECT_EQ(started["_status"], 200) << started.dump();
  health = call(backend, "GET", "/health");
  EXPECT_EQ(health["status"], "healthy") << health.dump();
  EXPECT_EQ(health["daemon_process"]["running"], true);
  // A different pid shows that a new process runs, not that the old entry was merely marked as
  // running again.
  EXPECT_NE(health["daemon_process"]["pid"], worker);
  EXPECT_FALSE(call(backend, "GET", "/api/v1/autopilot/wd/status").contains("daemon_message"));
}

}  // namespace
