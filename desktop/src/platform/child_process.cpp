/*
 * Starts child processes from one detached thread, so the parent-death signal each child arms is
 * tied to a thread that lasts as long as the program. launch_supervised queues a task, that thread
 * runs fork_and_exec, and the child reports a failed setup step through a close-on-exec pipe; an
 * empty read there is taken as a successful exec. ChildProcess and ProcessGroup share one reaped
 * flag, set by the waiting methods, which stops group kills once the id may be reused. A copy of
 * each started group goes into a global list that kill_supervised_groups walks.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/fatal.h"

namespace vellumor::desktop::platform {

namespace {

// What the child reports through its close-on-exec error pipe before exec.
enum class ChildStage : int { kProcessGroup = 1, kDeathSignal, kParentGone, kWorkingDir, kExec };

// Travels as raw bytes in one write, far below the pipe's atomic size, so the parent reads it
// whole or not at all.
struct ChildReport {
  int stage;
  int error_number;
};

// Resetting to -1 makes a second call on the same variable harmless, which the cleanup paths and
// the destructor rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// _exit skips exit handlers and stdio flushing, which in a forked copy would repeat work belonging
// to the parent.
[[noreturn]] void report_and_exit(int report_fd, ChildStage stage, int error_number) {
  ChildReport report{static_cast<int>(stage), error_number};
  ssize_t ignored = ::write(report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(pid_t parent, int out_fd, int err_fd, int report_fd,
                             const char* working_dir, const char* program, char* const* argv,
                             char* const* envp) {
  // The child leads a new group whose id equals its own pid, which is why the parent can later use
  // the pid as the group id.
  if (::setpgid(0, 0) != 0) report_and_exit(report_fd, ChildStage::kProcessGroup, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    report_and_exit(report_fd, ChildStage::kDeathSignal, errno);
  // The parent may have died before the signal was armed.
  if (::getppid() != parent) report_and_exit(report_fd, ChildStage::kParentGone, ESRCH);
  // Blocked and ignored signals survive exec, so both are reset here for the new program. The dup2
  // copies do not inherit close-on-exec, so output and error stay open while the original pipe
  // ends close.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  if (::chdir(working_dir) != 0) report_and_exit(report_fd, ChildStage::kWorkingDir, errno);
  ::execve(program, argv, envp);
  // Reached only when execve fails, because a successful call does not return.
  report_and_exit(report_fd, ChildStage::kExec, errno);
}

// Builds every string and pointer array before the fork: allocating in the child could hang on a
// heap lock that another thread held at that moment.
std::variant<LaunchedChild, std::string> fork_and_exec(const LaunchRequest& request) {
  std::vector<std::string> arg_texts = {request.program.string()};
  arg_texts.insert(arg_texts.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  // Pointers are taken only after arg_texts has its final size, since growing it could move the
  // strings.
  for (std::string& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = request.environment;
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string program = request.program.string();
  const std::string working_dir = request.working_dir.string();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(report_pipe, O_CLOEXEC) != 0) {
    // The message is built before the cleanup because close may overwrite errno. Pipes that were
    // not created still hold -1 and are skipped.
    std::string message = fmt::format("启动后端失败: {}", std::strerror(errno));
    for (int* fds : {out_pipe, err_pipe, report_pipe}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
    return message;
  }

  // Read before the fork so the child can compare it with getppid and notice that its parent has
  // already gone.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(parent, out_pipe[1], err_pipe[1], report_pipe[1], working_dir.c_str(),
               program.c_str(), argv.data(), envp.data());
  }
  // The write ends must be closed here as well: while the parent holds one, reading that pipe
  // never reaches end of stream.
  int fork_errno = errno;
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report_pipe[1]);
  if (pid < 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    close_fd(report_pipe[0]);
    return fmt::format("启动后端失败: {}", std::strerror(fork_errno));
  }
  // Also from this side, so the group exists before anyone signals it.
  ::setpgid(pid, pid);

  // Blocks until a report arrives or the child's end of the pipe closes, which a successful exec
  // does by itself.
  ChildReport report{};
  ssize_t got;
  do {
    got = ::read(report_pipe[0], &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  close_fd(report_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof report)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    const char* reason = std::strerror(report.error_number);
    switch (static_cast<ChildStage>(report.stage)) {
      case ChildStage::kProcessGroup:
        return fmt::format("创建进程组失败: {}", reason);
      case ChildStage::kDeathSignal:
        return fmt::format("设置父进程退出信号失败: {}", reason);
      case ChildStage::kParentGone:
        return std::string("设置父进程退出信号失败: 父进程已退出");
      // Covers a failed chdir and a failed exec, so a missing working folder and a missing program
      // give the same kind of message.
      default:
        return fmt::format("启动后端失败: {}", reason);
    }
  }
  // From here the ChildProcess owns both read ends and closes them unless they are taken.
  auto child = std::make_unique<ChildProcess>(pid, out_pipe[0], err_pipe[0]);
  auto group = std::make_unique<ProcessGroup>(pid, child->reaped_flag());
  return LaunchedChild{std::move(child), std::move(group)};
}

// The one thread that forks every supervised child. It lives until the
// program ends, so the parent-death signal fires only when the program dies.
class LauncherThread {
 public:
  LauncherThread() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& error) {
      fatal(fmt::format("failed to spawn thread: {}", error.what()));
    }
  }

  // Capturing the request by reference works because the caller blocks in get() until the task has
  // run. An exception thrown in the task reaches the caller there too.
  std::variant<LaunchedChild, std::string> launch(const LaunchRequest& request) {
    std::packaged_task<std::variant<LaunchedChild, std::string>()> task(
        [&request] { return fork_and_exec(request); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::packaged_task<std::variant<LaunchedChild, std::string>()> task;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs after the lock is released, so other threads can queue requests meanwhile; launches
      // still happen one at a time, in queue order.
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<std::variant<LaunchedChild, std::string>()>>
      queue_;  // guarded by mu_
};

std::mutex g_groups_mu;
// Entries stay after their child ends; the shared flag turns kill_all into a no-op for them.
std::vector<ProcessGroup> g_groups;  // guarded by g_groups_mu

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int stdout_fd, int stderr_fd)
    : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

ChildProcess::~ChildProcess() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// A status already read is kept, because the kernel hands it out only once. A waitpid result of 0
// means the child is still running and leaves `error` untouched.
std::optional<int> ChildProcess::try_wait(std::string* error) {
  if (status_) return status_;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    status_ = status;
    reaped_->store(true);
  } else if (got < 0 && error != nullptr) {
    *error = std::strerror(errno);
  }
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  // A failure is not stored and does not set the reaped flag.
  if (got != pid_) return -1;
  status_ = status;
  reaped_->store(true);
  return status;
}

void ChildProcess::kill() {
  if (!status_) ::kill(pid_, SIGKILL);
}

// The caller becomes responsible for closing the descriptor; the -1 left behind makes the
// destructor skip it.
int ChildProcess::take_stdout() { return std::exchange(stdout_fd_, -1); }
int ChildProcess::take_stderr() { return std::exchange(stderr_fd_, -1); }

ProcessGroup::ProcessGroup(pid_t pgid, std::shared_ptr<const std::atomic<bool>> leader_reaped)
    : pgid_(pgid), leader_reaped_(std::move(leader_reaped)) {}

void ProcessGroup::kill_all() const {
  // The lower bound matters because kill(0) would signal the caller's own group and kill(-1)
  // nearly every process the user may signal.
  if (pgid_ > 1 && !leader_reaped_->load()) ::kill(-pgid_, SIGKILL);
}

std::variant<LaunchedChild, std::string> launch_supervised(const LaunchRequest& request) {
  // Never destroyed: its thread waits on it until the process ends.
  static LauncherThread* launcher = new LauncherThread();
  auto result = launcher->launch(request);
  if (auto* launched = std::get_if<LaunchedChild>(&result)) {
    std::lock_guard lock(g_groups_mu);
    // The copy shares the reaped flag, so the entry stays valid after the caller drops its
    // LaunchedChild.
    g_groups.push_back(*launched->group);
  }
  return result;
}

void kill_supervised_groups() {
  std::unique_lock lock(g_groups_mu, std::try_to_lock);
  // When another thread holds the list, no group is killed here and the children are left to their
  // parent-death signal.
  if (!lock.owns_lock()) return;
  for (const ProcessGroup& group : g_groups) group.kill_all();
}

// Takes ownership of `fd`. Without a reader, a child that fills the pipe would block in its next
// write.
void drain_in_background(int fd) {
  if (fd < 0) return;
  try {
    std::thread([fd] {
      char buffer[8192];
      for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        break;
      }
      ::close(fd);
    }).detach();
  } catch (const std::system_error& error) {
    fatal(fmt::format("failed to spawn thread: {}", error.what()));
  }
}

// On Linux a raw status of 256 gives "exit status: 1" and 9 gives "signal: 9". The -1 from a
// failed wait() matches neither test and gives "wait status: -1".
std::string describe_wait_status(int raw_status) {
  if (WIFEXITED(raw_status)) return fmt::format("exit status: {}", WEXITSTATUS(raw_status));
  if (WIFSIGNALED(raw_status)) return fmt::format("signal: {}", WTERMSIG(raw_status));
  return fmt::format("wait status: {}", raw_status);
}

}  // namespace vellumor::desktop::platform
