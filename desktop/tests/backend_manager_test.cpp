/*
 * These tests drive the backend manager, the shutdown and restart sequences and the page's
 * commands against a shell script that plays the backend. The script leaves record files for the
 * tests to read and starts a helper process, whose end shows whether the whole process group was
 * stopped. It serves no HTTP, so tests of the waits shorten the timings or bring their own socket
 * to decide the outcome. What the child does happens in parallel with the test, so its files and
 * processes are polled for and not checked just once.
 */
#include "backend/backend_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <random>
#include <regex>

#include <chrono>
#include <fstream>
#include <thread>

#include "backend/backend_lifecycle.h"
#include "commands/shell_commands.h"
#include "fake_app.h"
#include "platform/network_probe.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::desktop {
namespace {

namespace fs = std::filesystem;

// A stand-in backend beside a fake desktop program: it records its arguments,
// working folder and environment, starts a helper of its own, and waits.
constexpr const char* kFakeBackend = R"(#!/bin/sh
out="$(dirname "$0")/record"
echo "$#" > "$out.args"; for a in "$@"; do echo "$a" >> "$out.args"; done
pwd > "$out.cwd"
env > "$out.env"
sleep 60 &
echo $! > "$out.helper"
exec sleep 60
)";

// Reads the state letter from /proc. The command name stands in parentheses and may itself contain
// spaces or ")", so the last ")" is the anchor: in "4711 (sleep) S 1" it is at index 11 and the
// state at 13. A zombie has ended and merely awaits reaping, so "Z" counts as not alive; a missing
// file gives empty text and the same answer.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

bool wait_for(const std::function<bool()>& condition, int timeout_ms = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// Lets commands that need a window run without one. An empty result from `open_uri` means no
// error, so the browser command succeeds without opening anything.
class NoWindow : public WindowOps {
 public:
  void toggle_devtools() override {}
  std::optional<std::string> open_uri(const std::string&) override { return std::nullopt; }
};

class BackendManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.resources = temp_ / "app";
    app_.executable = temp_ / "app/vellumor";
    app_.data_home = temp_ / "xdg/app.vellumor.desktop";
    fs::path fake = temp_.write("app/vellumor-backend", kFakeBackend);
    fs::permissions(fake, fs::perms(0755));
    // Two inherited variables with opposite fates: LOG_FILE must be replaced for the child, the
    // mark must reach it unchanged.
    env_.set("LOG_FILE", "/somewhere/else.log");
    env_.set("VELLUMOR_SCENARIO_MARK", "kept");
    env_.set("VELLUMOR_DESKTOP_FIRST_PORT", std::to_string(free_base()));
  }

  // Two free ports in a row, from a random start: suites run in parallel.
  static std::uint16_t free_base() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
      std::uint32_t base = 12000 + random() % 20000;
      if (platform::choose_port(base, 1) == base && platform::choose_port(base + 1, 1) == base + 1)
        return base;
    }
    // With "0" in the variable the manager's port search begins at its default of 8005.
    return 0;
  }

  std::string record(const std::string& suffix) {
    // Tests poll this before the script has written the file, and take empty text to mean "not
    // yet".
    return read_file(temp_ / ("app/record." + suffix));
  }

  TempDir temp_;
  ScopedEnv env_;
  FakeApp app_;
};

TEST_F(BackendManagerTest, StartsTheBackendWithThePortAndItsEnvironment) {
  BackendManager manager(app_, temp_ / "app");
  EXPECT_EQ(manager.port(), 0);
  auto started = manager.start();
  // The streamed message is evaluated only if the assertion fails, which is when the variant holds
  // the error string; otherwise this `get` would throw.
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(started)) << std::get<std::string>(started);
  const std::uint16_t port = std::get<std::uint16_t>(started);
  // The start returns without waiting for the script's files. The script writes its environment
  // after its arguments and working folder, so text in this record means that the other two are
  // finished.
  ASSERT_TRUE(
      wait_for([&] { return fs::exists(temp_ / "app/record.env") && !record("env").empty(); }));

  // The first line is the argument count and the second the only argument, the port: for port
  // 12000 the record is "1", then "12000".
  EXPECT_EQ(record("args"), "1\n" + std::to_string(port) + "\n");
  EXPECT_EQ(record("cwd"), fs::canonical(temp_ / "app").string() + "\n");
  const fs::path data = temp_ / "xdg/app.vellumor.desktop/data";
  std::string env = record("env");
  for (const std::string& line : std::vector<std::string>{
           "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "HF_DATASETS_OFFLINE=1",
           "VELLUMOR_SCENARIO_MARK=kept", "VELLUMOR_PROD_DATA_DIR=" + data.string(),
           "DRAFTWELL_PROD_DATA_DIR=" + data.string(),
           "LOG_FILE=" + (data / "logs/vellumor.log").string()}) {
    SCOPED_TRACE(line);
    // The line break pins the end of the value, so "HF_HUB_OFFLINE=1" would not match a longer
    // value such as "10". The start of the line is not checked.
    EXPECT_NE(env.find(line + "\n"), std::string::npos);
  }
  // The inherited value must be gone altogether, not merely followed by a second entry of the same
  // name.
  EXPECT_EQ(env.find("/somewhere/else.log"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(data / "logs"));
  EXPECT_EQ(manager.port(), port);
  EXPECT_TRUE(manager.is_running());
}

TEST_F(BackendManagerTest, StopEndsTheWholeProcessGroupAndKeepsThePort) {
  BackendManager manager(app_, temp_ / "app");
  auto started = manager.start();
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(started));
  ASSERT_TRUE(wait_for([&] { return !record("helper").empty(); }));
  // The helper is a child of the script, not of the manager. Ending only the process the manager
  // started would leave it running, so its end proves that the group was signalled.
  const pid_t helper = std::stoi(record("helper"));
  ASSERT_TRUE(process_alive(helper));

  manager.stop();
  EXPECT_FALSE(manager.is_running());
  // Polled, because a signalled process may take a moment to disappear.
  EXPECT_TRUE(wait_for([&] { return !process_alive(helper); }));
  EXPECT_EQ(manager.port(), std::get<std::uint16_t>(started));
  manager.stop();  // nothing left: a no-op
}

TEST_F(BackendManagerTest, ReportsWhyNothingStarted) {
  FakeApp no_backend;
  no_backend.resources = temp_ / "empty";
  no_backend.executable = temp_ / "empty/vellumor";
  no_backend.data_home = temp_ / "xdg";
  // With both search locations pointing at an empty folder, a backend installed on the machine
  // cannot turn the expected failure into a start.
  env_.set("PATH", (temp_ / "empty").string());
  env_.set("HOME", (temp_ / "empty").string());
  BackendManager nothing(no_backend, temp_ / "empty");
  auto result = nothing.start();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  // `rfind` from position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(std::get<std::string>(result).rfind("未找到 vellumor-backend", 0), 0u);
  EXPECT_EQ(nothing.port(), 0);

  env_.set("VELLUMOR_DESKTOP_FIRST_PORT", "65500");  // 36 ports left in the range
  std::vector<int> holders;
  BackendManager manager(app_, temp_ / "app");
  // Each turn takes the first port still free and listens on it, so the next probe has to move on.
  // The loop ends when nothing from 65500 to 65535 is left; ports that other processes hold need
  // no socket of ours.
  while (auto port = platform::choose_port(65500, 100)) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(fd, 1);
    holders.push_back(fd);
  }
  auto all_taken = manager.start();
  // The ports are released before the assertions, since a failing ASSERT returns from the test at
  // once and would leave them taken.
  for (int fd : holders) ::close(fd);
  ASSERT_TRUE(std::holds_alternative<std::string>(all_taken));
  EXPECT_EQ(std::get<std::string>(all_taken), "无法分配空闲端口");
}

// The backend never answers the shutdown request: the shutdown waits its
// full grace period, then kills the group, and still ends the program with 0.
TEST_F(BackendManagerTest, GracefulShutdownKillsABackendThatDoesNotExit) {
  ManagedState state;
  state.manager = std::make_unique<BackendManager>(app_, temp_ / "app");
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(state.manager->start()));
  ASSERT_TRUE(wait_for([&] { return !record("helper").empty(); }));
  const pid_t helper = std::stoi(record("helper"));

  // The script never listens, so neither wait can end early by success; 300 ms each keeps the test
  // short.
  LifecycleTimings quick;
  quick.shutdown_request_timeout_ms = 300;
  quick.graceful_exit_wait_ms = 300;
  request_graceful_shutdown(state, quick);
  // The fake application counts exit requests instead of ending the process, so a second request
  // would show up here.
  EXPECT_EQ(app_.exit_requests, 1);
  EXPECT_EQ(app_.last_exit_code, 0);
  EXPECT_FALSE(state.manager->is_running());
  EXPECT_TRUE(wait_for([&] { return !process_alive(helper); }));
}

// The port is held by a socket bound but not listening for the whole test:
// a free port looked up and let go could be taken meanwhile by a backend
// another test starts, whose answer would pass the wait.
TEST_F(BackendManagerTest, ReadinessWaitNamesThePhaseThatTimedOut) {
  LifecycleTimings quick;
  // The messages give whole seconds rounded down, so 1500 ms is reported as "1s".
  quick.ready_deadline_ms = 1500;
  quick.retry_pause_ms = 50;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; `getsockname` below reads back which one it was.
  address.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  // A socket that is bound but not listening refuses connections, so the wait cannot get past its
  // first phase.
  EXPECT_EQ(wait_until_ready(port, quick), "超时：后端在 1s 内未开始监听端口");

  // Listening, but nothing answers HTTP.
  ASSERT_EQ(::listen(fd, 16), 0);
  // A short limit per HTTP attempt lets several fit into the 1500 ms deadline. The long connect
  // limit keeps a slow machine from failing in the first phase, so that only the HTTP phase can
  // time out.
  quick.health_timeout_ms = 200;
  quick.connect_timeout_ms = 5000;
  EXPECT_EQ(wait_until_ready(port, quick), "超时：端口已监听但 HTTP 无响应 (1s)");
  ::close(fd);
}

TEST_F(BackendManagerTest, CommandsAnswerTheirShapesAndErrors) {
  env_.set("HOME", (temp_ / "home").string());
  ManagedState state;
  NoWindow window;
  // There is no manager yet, as when the page asks before start-up has made one; the command must
  // return an error and not use the null pointer.
  auto early = dispatch_command("get_backend_port", nlohmann::json::object(), state, window);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(dispatch_command("no_such_command", {}, state, window).value,
            "command no_such_command not found");

  state.manager = std::make_unique<BackendManager>(app_, temp_ / "app");
  EXPECT_EQ(dispatch_command("get_backend_port", {}, state, window).value, 0);
  // The page gets the token its backend requires; one per manager, unguessable.
  auto token = dispatch_command("get_backend_token", {}, state, window);
  ASSERT_TRUE(token.ok);
  EXPECT_EQ(token.value, state.manager->api_token());
  // 64 lower-case hex digits stand for 256 bits.
  EXPECT_TRUE(std::regex_match(state.manager->api_token(), std::regex("[0-9a-f]{64}")));
  EXPECT_NE(BackendManager(app_, temp_ / "app").api_token(), state.manager->api_token());
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(dispatch_command("get_backend_status", {}, state, window).value.dump(),
            R"({"running":false,"port":0})");
  auto environment = dispatch_command("check_environment", {}, state, window);
  ASSERT_TRUE(environment.ok);
  // `ordered_json` keeps the keys as written here; the plain `json` type would sort them and put
  // "has_embedded_python" first.
  EXPECT_EQ(environment.value.dump(),
            nlohmann::ordered_json({{"python_available", false},
                                    {"has_embedded_python", false},
                                    {"project_root", (temp_ / "app").string()}})
                .dump());
  auto extract = dispatch_command("extract_embedded_python", {}, state, window);
  EXPECT_FALSE(extract.ok);
  EXPECT_EQ(extract.value, "未找到内嵌后端 zip 文件");
  // An argument of the wrong type must come back as a failed answer, not as an exception.
  EXPECT_EQ(dispatch_command("open_in_browser", {{"url", 3}}, state, window).ok, false);
  EXPECT_EQ(
      dispatch_command("open_in_browser", {{"url", "https://example.org"}}, state, window).value,
      nullptr);
  // A page must not open local files or other schemes' programs.
  for (const char* url : {"file:///etc/passwd", "smb://host/share", "javascript:alert(1)"}) {
    SCOPED_TRACE(url);
    auto refused = dispatch_command("open_in_browser", {{"url", url}}, state, window);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "打开浏览器失败: 只能打开 http 或 https 地址");
  }
}

// File names here need not be UTF-8. Such bytes in an answer are replaced;
// failing to encode the answer would end the program from the window thread.
TEST_F(BackendManagerTest, AnswersPathsThatAreNotUtf8) {
  env_.set("HOME", (temp_ / "home").string());
  ManagedState state;
  NoWindow window;
  // The byte 0xff can never occur in UTF-8, so this root has no exact JSON form.
  state.manager = std::make_unique<BackendManager>(app_, temp_ / "book\xff");
  auto environment = dispatch_command("check_environment", {}, state, window);
  ASSERT_TRUE(environment.ok);
  // Parsing succeeds only if the answer is valid JSON text; the single bad byte must come back as
  // one U+FFFD.
  auto page = nlohmann::json::parse(answer_text(environment));
  EXPECT_EQ(page["project_root"], (temp_ / "book").string() + "\uFFFD");
  // An error is passed on as bare text without JSON quotes, with the same replacement of bad
  // bytes. Successful values are encoded as JSON, so 8006 and null become "8006" and "null".
  EXPECT_EQ(answer_text(CommandAnswer{false, "创建目录失败: /x\xfe"}), "创建目录失败: /x\uFFFD");
  EXPECT_EQ(answer_text(CommandAnswer{true, 8006}), "8006");
  EXPECT_EQ(answer_text(CommandAnswer{true, nullptr}), "null");
}

// Once the window is closing, neither a restart nor a late start-up thread
// starts a backend behind the shutdown, and one that comes after the manager
// was discarded is answered instead of ending the program.
TEST_F(BackendManagerTest, NothingStartsOnceTheProgramIsClosing) {
  ManagedState state;
  state.manager = std::make_unique<BackendManager>(app_, temp_ / "app");
  LifecycleTimings quick;
  quick.restart_pause_ms = 0;
  // No backend was ever started, yet the shutdown still asks the program to exit exactly once, and
  // it leaves the state marked as closing for the calls below.
  request_graceful_shutdown(state, quick);
  EXPECT_EQ(app_.exit_requests, 1);

  auto restarted = restart_backend_sequence(state, quick);
  ASSERT_TRUE(std::holds_alternative<std::string>(restarted));
  EXPECT_EQ(std::get<std::string>(restarted), "程序正在退出，不再启动后端");
  run_backend_startup(state, quick);
  // A port still at 0 shows that the start was refused before one was assigned.
  EXPECT_EQ(state.manager->port(), 0);
  EXPECT_FALSE(state.manager->is_running());
  // The arguments are the first thing the script records, so a missing file is a sign that it
  // never ran.
  EXPECT_FALSE(fs::exists(temp_ / "app/record.args"));

  state.manager.reset();
  // With the manager gone, the sequence has to notice the null pointer and return an error string.
  EXPECT_TRUE(std::holds_alternative<std::string>(restart_backend_sequence(state, quick)));
}

// Answers every request on 127.0.0.1:port with 200, standing in for the
// backend's health route.
class HealthResponder {
 public:
  explicit HealthResponder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 16) == 0;
    // The thread starts after bind and listen, so `fd_` is set before it is used. If listening
    // failed, `accept` fails too and the thread ends at once; `listening()` tells the test.
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        // One read is enough for a small request without a body. Its content does not matter,
        // because every request gets the same answer.
        char buffer[1024];
        (void)::read(client, buffer, sizeof buffer);
        static const char kAnswer[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::write(client, kAnswer, sizeof kAnswer - 1);
        ::close(client);
      }
    });
  }
  // The shutdown wakes a thread blocked in `accept`, which closing the descriptor alone does not
  // do on Linux; the accept loop then returns and the join can finish. Without the join,
  // destroying the running thread object would terminate the program.
  ~HealthResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

// A restart must not hold the manager lock through its readiness wait: the
// commands (and with them the window) answer while it runs.
TEST_F(BackendManagerTest, CommandsAnswerDuringARestartReadinessWait) {
  ManagedState state;
  NoWindow window;
  state.manager = std::make_unique<BackendManager>(app_, temp_ / "app");
  LifecycleTimings timings;
  timings.restart_pause_ms = 0;
  timings.retry_pause_ms = 20;
  // The future is declared after the state and timings that the task uses. Its destructor waits
  // for the task, so even when an assertion leaves the test early, the task ends before they are
  // destroyed.
  auto restart =
      std::async(std::launch::async, [&] { return restart_backend_sequence(state, timings); });
  // The port becomes visible while the restart is still waiting for readiness, which gives the
  // test its moment to send a command.
  ASSERT_TRUE(wait_for([&] { return state.manager->port() != 0; }));
  const std::uint16_t port = state.manager->port();

  // Nothing serves the port yet, so the restart is still waiting.
  auto answer = dispatch_command("get_backend_port", {}, state, window);
  EXPECT_EQ(answer.value, port);
  // A zero wait only asks for the status. "timeout" means the restart was still running after the
  // command had answered, so the command did not have to wait for it.
  EXPECT_EQ(restart.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The script was given this port but never binds it, so the responder can take it and let the
  // readiness wait succeed.
  HealthResponder health(port);
  ASSERT_TRUE(health.listening());
  auto outcome = restart.get();
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(outcome)) << std::get<std::string>(outcome);
  // The restart must report the port seen during its wait, not one chosen afresh.
  EXPECT_EQ(std::get<std::uint16_t>(outcome), port);
  EXPECT_TRUE(state.manager->is_running());
}

}  // namespace
}  // namespace vellumor::desktop
