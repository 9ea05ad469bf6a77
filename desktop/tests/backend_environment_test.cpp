/*
 * Checks how the child's environment is put together, how the first port is read from its
 * variable, and how the port probes behave against real sockets. The socket tests first look for a
 * run of free ports, then occupy some of them and probe again, so their expectations are relative
 * to the base that was found. A port stays occupied until its holder goes out of scope.
 */
#include "backend/backend_environment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "platform/network_probe.h"
#include "support/scoped_env.h"

namespace vellumor::desktop {
namespace {

TEST(ChildEnvironmentTest, AdditionsReplaceInPlaceAndOthersPassUnchanged) {
  const std::vector<std::string> parent = {
      "PATH=/usr/bin", "LOG_FILE=/elsewhere.log", "HF_HUB_OFFLINE=0",
      "EMPTY=",        "LOG_FILE=/duplicate.log", "A=b=c"};
  const EnvAdditions additions = {{"HF_HUB_OFFLINE", "1"},
                                  {"LOG_FILE", "/data/logs/vellumor.log"},
                                  {"VELLUMOR_PROD_DATA_DIR", "/data"}};
  // LOG_FILE is replaced at its first position and its duplicate dropped, while the data folder
  // variable, absent from the parent, is appended. "A=b=c" and the empty value must pass through
  // untouched.
  const std::vector<std::string> expected = {
      "PATH=/usr/bin", "LOG_FILE=/data/logs/vellumor.log", "HF_HUB_OFFLINE=1", "EMPTY=",
      "A=b=c",         "VELLUMOR_PROD_DATA_DIR=/data"};
  EXPECT_EQ(build_child_environment(parent, additions), expected);
}

TEST(FirstPortTest, DefaultsTo8005UnlessTheVariableHoldsAPort) {
  // "0" and "70000" lie outside 1 to 65535, and "12ab" must not be read as 12; all of them give
  // the default.
  const std::pair<const char*, std::uint32_t> kCases[] = {
      {"", 8005}, {"20000", 20000}, {"0", 8005}, {"70000", 8005}, {"12ab", 8005}};
  for (const auto& [text, port] : kCases) {
    SCOPED_TRACE(text);
    ScopedEnv env;
    env.set("VELLUMOR_DESKTOP_FIRST_PORT", std::string(text));
    EXPECT_EQ(first_backend_port(), port);
  }
}

// Holds 127.0.0.1:port open (listening) for the life of the object.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binds as the probe does, so a port in TIME_WAIT counts the same for both.
    int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// A run of `count` free ports from a random start: suites run in parallel.
// The start stays below the kernel's ephemeral range, where outgoing
// connections of other suites would take ports at random.
std::uint16_t free_run(std::uint32_t count) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Gives 12000 to 31999, below the 32768 where Linux's ephemeral range starts by default.
    std::uint32_t base = 12000 + random() % 20000;
    bool all_free = true;
    for (std::uint32_t offset = 0; offset < count && all_free; ++offset) {
      // With a count of 1 the probe answers for exactly this port: it returns the port, or
      // nothing, which compares unequal.
      all_free = platform::choose_port(base + offset, 1) == base + offset;
    }
    if (all_free) return static_cast<std::uint16_t>(base);
  }
  // 0 tells the caller that no run was found, and the tests assert against it.
  return 0;
}

TEST(ChoosePortTest, TakesTheFirstFreePortOfTheRange) {
  std::uint16_t base = free_run(4);
  ASSERT_NE(base, 0);
  EXPECT_EQ(platform::choose_port(base, 4), base);
  PortHolder first(base);
  ASSERT_TRUE(first.held());
  // If the base is 12000, holding it moves the answer to 12001; with 12000 to 12003 all held there
  // is no answer.
  EXPECT_EQ(platform::choose_port(base, 4), base + 1);
  PortHolder second(base + 1);
  PortHolder third(base + 2);
  PortHolder fourth(base + 3);
  ASSERT_TRUE(second.held() && third.held() && fourth.held());
  EXPECT_EQ(platform::choose_port(base, 4), std::nullopt);
}

TEST(TcpProbeTest, ConnectsOnlyToAListeningPort) {
  std::uint16_t base = free_run(1);
  ASSERT_NE(base, 0);
  // A closed loopback port normally refuses at once, so the 300 ms is only an upper limit.
  EXPECT_FALSE(platform::tcp_connects(base, 300));
  PortHolder holder(base);
  // The holder never accepts; the kernel completes the handshake from the back-log, which is all
  // the probe needs.
  EXPECT_TRUE(platform::tcp_connects(base, 5000));
}

}  // namespace
}  // namespace vellumor::desktop
