#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Client;
}

// The real backend program as a child process on a free loopback port, for
// tests that speak HTTP to it. The child gets a private data folder and log
// file unless the test overrides them, and an API token of its own, which
// `client()` carries on every request.
class BackendProcess {
 public:
  struct Options {
    std::vector<std::string> args{};  // instead of the port argument when set
    std::map<std::string, std::optional<std::string>> env{};  // nullopt unsets
    bool use_port_argument = true;                            // pass `port` as the only argument
  };

  explicit BackendProcess(const std::filesystem::path& work_dir);
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;
  ~BackendProcess();  // kills a child that is still running

  // Starts the program. Returns false when it could not be spawned.
  bool start(const Options& options);
  bool start() { return start(Options{}); }

  // Waits until "/health" answers 200 (or the child exits). Returns success.
  // When the backend that answers refuses this one's token, another test's
  // backend got the port first: this one (unable to bind) is started again
  // on another port.
  bool wait_ready(double timeout_seconds = 20.0);

  // Sends `signal` and waits for the exit. Returns the exit code, or
  // 128 + signal number when the child was killed by a signal, or -1 on timeout.
  int stop(int signal, double timeout_seconds = 15.0);

  // Waits for the child to end on its own; exit code as for `stop`.
  int wait_exit(double timeout_seconds = 15.0);

  int port() const { return port_; }

  // The token the backend requires: the one this launcher gave it, or, when
  // the test unset VELLUMOR_API_TOKEN, the one the backend wrote to its data
  // folder.
  std::string token() const;

  // A client of this backend that sends the token with every request.
  httplib::Client client() const;
  pid_t pid() const { return pid_; }
  std::filesystem::path log_file() const { return work_dir_ / "logs" / "backend.log"; }
  std::filesystem::path data_dir() const { return work_dir_ / "data"; }

  // Everything the child wrote to standard error so far.
  std::string stderr_text() const;

  // A free TCP port on 127.0.0.1.
  static int free_port();

  // Path of the built backend program.
  static std::filesystem::path program();

 private:
  enum class Readiness { kReady, kFailed, kPortTaken };
  Readiness wait_health(std::chrono::steady_clock::time_point deadline);

  std::filesystem::path work_dir_;
  Options options_;  // of the last start
  std::filesystem::path effective_data_dir_;
  std::string token_;  // "" when the backend made its own
  int port_ = 0;
  pid_t pid_ = -1;
};
