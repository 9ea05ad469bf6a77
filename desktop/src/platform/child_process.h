#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Child processes that cannot outlive the desktop program: each runs in a
// process group of its own, and gets SIGKILL when the program dies (the
// parent-death signal, armed from one long-lived launcher thread, because the
// kernel sends it when the forking thread ends rather than the process).
namespace vellumor::desktop::platform {

// Where and how to run a child.
struct LaunchRequest {
  std::filesystem::path program;         // absolute path of the executable
  std::vector<std::string> args;         // arguments after the program name
  std::vector<std::string> environment;  // complete environment, "NAME=value"
  std::filesystem::path working_dir;     // the child's working folder
};

// A started child process. Releasing it closes the pipe ends it still holds;
// it never ends the process. Not thread-safe: callers guard it with a lock.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int stdout_fd, int stderr_fd);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The raw wait status once the child has ended, without blocking; nullopt
  // while it runs. When asking fails, `error` gets the text and the result is
  // nullopt.
  std::optional<int> try_wait(std::string* error = nullptr);

  // Blocks until the child ends and returns its raw wait status (-1 when the
  // status cannot be read).
  int wait();

  // Sends SIGKILL to the child alone; errors are ignored.
  void kill();

  // Hands over the parent's end of the output or error pipe (-1 when taken).
  int take_stdout();
  int take_stderr();

  // Shared with the process group: set once the child has been reaped, after
  // which its id may be reused by an unrelated process.
  std::shared_ptr<const std::atomic<bool>> reaped_flag() const { return reaped_; }

 private:
  pid_t pid_;
  int stdout_fd_;
  int stderr_fd_;
  std::optional<int> status_;
  std::shared_ptr<std::atomic<bool>> reaped_ = std::make_shared<std::atomic<bool>>(false);
};

// The process group led by a child: the backend and whatever it starts.
class ProcessGroup {
 public:
  ProcessGroup(pid_t pgid, std::shared_ptr<const std::atomic<bool>> leader_reaped);

  pid_t id() const { return pgid_; }

  // False once the leader has been reaped.
  bool leader_alive() const { return !leader_reaped_->load(); }

  // SIGKILL to every process of the group. Does nothing once the leader has
  // been reaped: the group id could then name someone else's group.
  void kill_all() const;

 private:
  pid_t pgid_;
  std::shared_ptr<const std::atomic<bool>> leader_reaped_;
};

struct LaunchedChild {
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<ProcessGroup> group;
};

// Starts a child with piped output and error and an inherited input. Returns
// the child, or a message: "启动后端失败: …" when it cannot be started, or a
// supervision message when it could not be put in its own group or armed
// with the parent-death signal (such a child is killed and reaped first).
std::variant<LaunchedChild, std::string> launch_supervised(const LaunchRequest& request);

// SIGKILL to every group started by launch_supervised whose leader has not
// been reaped. For the fatal path: it never waits for a lock.
void kill_supervised_groups();

// Reads and discards everything the child writes to `fd` on a detached thread
// of its own, closing `fd` at end of stream or on a read error.
void drain_in_background(int fd);

// Human-readable form of a raw wait status: "exit status: 0" or "signal: 9".
std::string describe_wait_status(int raw_status);

}  // namespace vellumor::desktop::platform
