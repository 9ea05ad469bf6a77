/*
 * Launches the backend program and follows it until it ends. A start picks a port, builds the
 * child's environment and forks; waiting for readiness then polls over HTTP and may kill and start
 * the child again on another port. `pid_` ties the steps together: it is positive only while there
 * is a child not yet reaped, and waiting, stopping and the destructor all depend on that. Clients
 * take the port and token of the latest start, so make them after the wait for readiness.
 */
#include "support/backend_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include <httplib.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Drawn anew for each start, restarts included. This is what lets `wait_health` tell its own
// backend from another one that answers on the same port.
std::string random_token() {
  std::random_device device;
  std::string token;
  const char* digits = "0123456789abcdef";
  for (int idx = 0; idx < 32; ++idx) token += digits[device() % 16];
  return token;
}

}  // namespace

BackendProcess::BackendProcess(const fs::path& work_dir) : work_dir_(work_dir) {
  fs::create_directories(work_dir_);
}

// A reaped child has set `pid_` to -1, so no signal goes to a pid the system may have given to
// another process. The wait after SIGKILL leaves no zombie behind.
BackendProcess::~BackendProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

fs::path BackendProcess::program() {
  return fs::path(VELLUMOR_BINARY_DIR) / "bin" / "vellumor-backend";
}

// A random port below the kernel's ephemeral range, free when asked. A port
// the kernel handed out for bind(0) and got back at once is soon handed to the
// next test that asks: two backends of tests running side by side then raced
// for one port, and the loser's test talked to the other's backend (401).
int BackendProcess::free_port() {
  std::random_device device;
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(device);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The bind is only a probe and is undone at once. Another process can still take the port
    // before the child binds it, which is why `wait_ready` is prepared to move to a new one.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port between 20000 and 31999");
}

bool BackendProcess::start(const Options& options) {
  // Kept so that `wait_ready` can repeat the same start with another port.
  options_ = options;
  port_ = free_port();
  // Filled in three layers, the later ones winning: the inherited environment, the defaults, then
  // the test's options. DISABLE_AUTO_DAEMON, for example, is "1" by default, and a nullopt in the
  // options removes it altogether.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Whole strings moved in: a literal assigned over an inherited value
  // replaces it in place, which GCC 12 at -O3 takes for overlapping copies
  // and refuses the Release build.
  std::pair<const char*, std::string> defaults[] = {
      {"VELLUMOR_PROD_DATA_DIR", data_dir().string()},
      {"LOG_FILE", log_file().string()},
      {"LOG_COLOR", "never"},
      {"DISABLE_AUTO_DAEMON", "1"},
      {"VELLUMOR_API_TOKEN", random_token()},
  };
  for (auto& [name, value] : defaults) env.insert_or_assign(name, std::move(value));
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  // Left empty when the test unset the variable, which sends `token()` to the file in the data
  // folder.
  token_ = env.count("VELLUMOR_API_TOKEN") ? env["VELLUMOR_API_TOKEN"] : "";
  effective_data_dir_ = env["VELLUMOR_PROD_DATA_DIR"];
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);

  std::vector<std::string> args = {program().string()};
  if (!options.args.empty()) {
    args.insert(args.end(), options.args.begin(), options.args.end());
  } else if (options.use_port_argument) {
    args.push_back(std::to_string(port_));
  }

  const fs::path stderr_path = work_dir_ / "stderr.txt";
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    FILE* err = std::fopen(stderr_path.c_str(), "w");
    if (err) ::dup2(::fileno(err), STDERR_FILENO);
    ::chdir(work_dir_.c_str());
    // The pointers refer to strings built before the fork, and both arrays must end in a null
    // pointer. `execve` returns only on failure; `_exit` then ends the child without running the
    // test program's exit handlers or flushing its copied buffers.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Means only that the fork worked. A program that could not be executed shows up later, as a
  // child that ended with code 127.
  return true;
}

bool BackendProcess::wait_ready(double timeout_seconds) {
  // One deadline covers all tries, so restarts do not extend the caller's timeout.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  for (int attempt = 0;; ++attempt) {
    const Readiness readiness = wait_health(deadline);
    if (readiness != Readiness::kPortTaken) return readiness == Readiness::kReady;
    // A new port helps only if the child is told about it, which is not so with arguments of the
    // test's own or with no port argument.
    const bool own_port = options_.args.empty() && options_.use_port_argument;
    if (attempt >= 3 || !own_port) return false;
    // The old child must be reaped first, because `start` overwrites `pid_`.
    stop(SIGKILL, 5.0);
    if (!start(options_)) return false;
  }
}

BackendProcess::Readiness BackendProcess::wait_health(
    std::chrono::steady_clock::time_point deadline) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(0, 200000);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked on each round, so a child that dies early ends the wait at once instead of using up
    // the timeout.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Readiness::kFailed;
    }
    if (auto response = client.Get("/health"); response && response->status == 200) {
      // Any answer but a refused token is this backend's (an unknown path
      // behind the token is not found).
      const auto owner = client.Get("/api/v1/launcher-probe", {{"X-Vellumor-Token", token()}});
      return owner && owner->status == 401 ? Readiness::kPortTaken : Readiness::kReady;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Readiness::kFailed;
}

int BackendProcess::wait_exit(double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL, signal 9, gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a timeout `pid_` is still set, so the caller can wait or stop again, and otherwise the
  // destructor kills the child.
  return -1;
}

int BackendProcess::stop(int signal, double timeout_seconds) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return wait_exit(timeout_seconds);
}

std::string BackendProcess::stderr_text() const {
  std::ifstream in(work_dir_ / "stderr.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string BackendProcess::token() const {
  if (!token_.empty()) return token_;
  // Read afresh on each call, and empty as long as the file does not exist.
  std::ifstream in(effective_data_dir_ / "api_token", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

httplib::Client BackendProcess::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_default_headers({{"X-Vellumor-Token", token()}});
  return client;
}
