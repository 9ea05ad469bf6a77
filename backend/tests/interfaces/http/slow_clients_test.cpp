// Clients that send slowly or not at all, held by the hundred against the
// real program, must not keep anyone else from being answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/backend_process.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace {

void send_text(int fd, const std::string& text) {
  [[maybe_unused]] const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST(SlowClientsTest, FiveHundredStalledConnectionsLeaveTheServiceAnswering) {
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start());
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  const int port = backend.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // Half send a head one line at a time, half announce a body and send none.
  constexpr int kHeld = 500;
  std::vector<int> dribbling;
  std::vector<int> silent;
  for (int idx = 0; idx < kHeld; ++idx) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << "connection " << idx;
    if (idx % 2 == 0) {
      send_text(fd, "GET /health HTTP/1.1\r\n" + host);
      dribbling.push_back(fd);
    } else {
      send_text(fd, "POST /api/v1/novels/ HTTP/1.1\r\n" + host +
                        "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"ti");
      silent.push_back(fd);
    }
  }
  std::atomic<bool> done{false};
  std::thread dribbler([&] {
    while (!done.load()) {
      for (int fd : dribbling) send_text(fd, "X-Slow: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  std::vector<double> waits_ms;
  for (int round = 0; round < 20; ++round) {
    httplib::Client client = backend.client();
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    const auto begin = std::chrono::steady_clock::now();
    auto answer = client.Get(round % 2 == 0 ? "/health" : "/api/v1/novels/");
    waits_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
            .count());
    ASSERT_TRUE(answer) << "round " << round << ": no answer while slow clients are held";
    EXPECT_EQ(answer->status, 200);
  }
  done = true;
  dribbler.join();
  std::sort(waits_ms.begin(), waits_ms.end());
  std::printf("answers while %d slow clients were held: median %.1f ms, slowest %.1f ms\n", kHeld,
              waits_ms[waits_ms.size() / 2], waits_ms.back());
  // Served at once rather than after the slow clients' time-outs; the bound
  // leaves room for a machine busy with other work.
  EXPECT_LT(waits_ms.back(), 1000.0);

  for (int fd : dribbling) ::close(fd);
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(backend.stop(SIGTERM), 0);
}

}  // namespace
