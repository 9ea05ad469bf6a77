#include "infrastructure/runtime/platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "infrastructure/runtime/channel/pipe_transport.h"

namespace vellumor::runtime {

namespace {

// Runs jobs on one thread that lives as long as the process: a child's
// parent-death signal fires when the thread that forked it ends.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    static SpawnerThread* spawner = new SpawnerThread();  // never joined: it lives until exit
    return *spawner;
  }

  template <typename Result>
  Result run(std::function<Result()> job) {
    std::packaged_task<Result()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
      ready_.notify_one();
    }
    return result.get();
  }

 private:
  SpawnerThread() {
    std::thread([this] {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          ready_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // Guarded by mu_.
};

struct Spawned {
  pid_t pid;
  int stdin_write;
  int stdout_read;
};

void close_descriptors_from(int first, int max_fd) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (int fd = first; fd < max_fd; ++fd) ::close(fd);
}

Spawned fork_child(const std::string& program, const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::system_error(saved, std::generic_category(), "pipe");
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const long max_fd_value = ::sysconf(_SC_OPEN_MAX);
  const int max_fd =
      max_fd_value > 0 && max_fd_value < 65536 ? static_cast<int>(max_fd_value) : 65536;
  sigset_t all_signals;
  sigemptyset(&all_signals);

  const pid_t pid = ::fork();
  if (pid < 0) {
    int saved = errno;
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    throw std::system_error(saved, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
    ::sigprocmask(SIG_SETMASK, &all_signals, nullptr);
    // Lift both ends above the standard descriptors first: a parent started
    // with a closed stdin may have been given fd 0 or 1 for one of them.
    const int in_fd = ::fcntl(to_child[0], F_DUPFD, STDERR_FILENO + 1);
    const int out_fd = ::fcntl(from_child[1], F_DUPFD, STDERR_FILENO + 1);
    if (in_fd < 0 || out_fd < 0) ::_exit(127);
    if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0) ::_exit(127);
    close_descriptors_from(STDERR_FILENO + 1, max_fd);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return {pid, to_child[1], from_child[0]};
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) {
  const std::string program_text = program.string();
  Spawned spawned =
      SpawnerThread::instance().run<Spawned>([&] { return fork_child(program_text, args); });
  auto transport = std::make_unique<PipeTransport>(spawned.stdout_read, spawned.stdin_write);
  return std::unique_ptr<ChildProcess>(new ChildProcess(spawned.pid, std::move(transport)));
}

ChildProcess::~ChildProcess() {
  if (is_alive()) {
    kill();
    reap(/*block=*/true);
  }
}

bool ChildProcess::reap(bool block) {
  std::lock_guard lock(mu_);
  if (status_) return true;
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    status_ = status;
    return true;
  }
  if (done < 0) {
    status_ = -1;  // not our child any more (reaped elsewhere)
    return true;
  }
  return false;
}

bool ChildProcess::is_alive() { return !reap(/*block=*/false); }

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(/*block=*/false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Signals go only to a child not yet reaped, so never to a reused pid.
void ChildProcess::terminate() {
  std::lock_guard lock(mu_);
  if (!status_) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  std::lock_guard lock(mu_);
  if (!status_) ::kill(pid_, SIGKILL);
}

std::unique_ptr<FrameTransport> ChildProcess::take_transport() {
  std::lock_guard lock(mu_);
  return std::move(transport_);
}

std::optional<int> ChildProcess::wait_status() {
  std::lock_guard lock(mu_);
  return status_;
}

std::filesystem::path current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::optional<unsigned long long> process_start_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name in parentheses may hold blanks: fields count from its end.
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
    if (index == 22) return std::stoull(field);
  }
  return std::nullopt;
}

}  // namespace vellumor::runtime
