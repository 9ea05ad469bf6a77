#include "infrastructure/runtime/platform/memory_release.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/threads/background_thread.h"

namespace vellumor::runtime {

namespace {

// A fixed threshold (the allocator otherwise raises it to the largest block
// freed so far, after which megabyte answers live on the heap and stay).
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kArenaLimit = 2;
constexpr int kTrimThreshold = 1024 * 1024;

std::size_t mapped_and_used() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

struct ReleaseTasks {
  std::mutex mu;
  std::vector<std::function<void()>> tasks;  // guarded by mu
};

ReleaseTasks& release_tasks() {
  static auto* tasks = new ReleaseTasks();  // the release thread outlives static destruction
  return *tasks;
}

void run_release_tasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(release_tasks().mu);
    tasks = release_tasks().tasks;
  }
  for (const auto& task : tasks) task();
}

// A program run again through /proc/self/exe is named "exe" by the kernel,
// which top, ps -e and pgrep then show; it takes back the name of its file.
void keep_program_name() {
  char target[4096];
  const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (length <= 0) return;
  std::string path(target, static_cast<std::size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str());
}

}  // namespace

void add_memory_release_task(std::function<void()> task) {
  std::lock_guard lock(release_tasks().mu);
  release_tasks().tasks.push_back(std::move(task));
}

void run_without_thread_caches(char** argv) {
#if defined(__GLIBC__)
  constexpr const char* kName = "glibc.malloc.tcache_count";
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::string tunables = current != nullptr ? current : "";
  if (tunables.find(kName) != std::string::npos) {
    keep_program_name();
    return;
  }
  tunables += (tunables.empty() ? "" : ":") + std::string(kName) + "=0";
  // The setting stays in the environment either way: should the program
  // not run again, the worker it starts still runs without the caches.
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
#else
  (void)argv;
#endif
}

// Two arenas rather than the allocator's eight per core: each arena keeps the
// free pages between the objects still alive in it, which no trim can hand
// back. One per core (eight here) peaked some 3 MB above two under 200
// writing clients, and two per core some 10 MB above one per core, without
// answering them faster (measured on a machine shared with other builds,
// where a run's request count varied by a quarter either way). What the
// arenas keep in whole free pages is handed back by the release thread.
void configure_process_memory() {
  ::mallopt(M_ARENA_MAX, kArenaLimit);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void start_memory_release(int interval_ms) {
  static const bool started = [interval_ms] {
    threads::start_background_thread([interval_ms] {
      pthread_setname_np(pthread_self(), "MemoryRelease");
      std::size_t last = mapped_and_used();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        run_release_tasks();
        const std::size_t now = mapped_and_used();
        // Only after memory was given back to the allocator: an idle or
        // steadily growing process has nothing to return.
        if (now < last) ::malloc_trim(0);
        last = now;
      }
    }).detach();
    return true;
  }();
  (void)started;
}

}  // namespace vellumor::runtime
