/*
 * Keeps one process-wide table, under one mutex, of stop flags by id, a bounded inbox of stop and
 * start signals, and the ids of forgotten books. deliver_control_signal changes the flag first and
 * then files the signal in the inbox or the forgotten list. Running work polls is_novel_stopped,
 * while the take functions empty the lists. The publish functions do not touch this table and hand
 * the signal to streaming_bus().
 */
#include "infrastructure/runtime/streaming/novel_stop_signal.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"

namespace vellumor::runtime {

namespace {

// Signals nobody consumes must not grow without bound.
constexpr std::size_t kInboxCapacity = 10000;

auto novel_stop_signal_log() {
  static auto log = logging::get_logger("infrastructure.runtime.novel_stop_signal");
  return log;
}

struct FlagTable {
  std::mutex mu;
  // Flags are shared pointers so a reader can test one without the lock while
  // another thread removes its entry.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> flags;  // Guarded by mu.
  std::deque<ControlSignal> inbox;                                               // Guarded by mu.
  std::vector<std::string> forgotten;                                            // Guarded by mu.
};

FlagTable& table() {
  static FlagTable instance;
  return instance;
}

// Returns null for an unknown id, so testing a novel never adds an entry. The copied pointer keeps
// the flag alive after the lock is released.
std::shared_ptr<std::atomic<bool>> find_flag(std::string_view novel_id) {
  FlagTable& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.flags.find(novel_id);
  return it == t.flags.end() ? nullptr : it->second;
}

// Lookup and insertion share one lock, so two threads asking for a new id get the same flag. A new
// flag starts clear.
std::shared_ptr<std::atomic<bool>> flag_for(std::string_view novel_id) {
  FlagTable& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.flags.find(novel_id);
  if (it == t.flags.end())
    it = t.flags.emplace(std::string(novel_id), std::make_shared<std::atomic<bool>>(false)).first;
  return it->second;
}

}  // namespace

void set_local_novel_stop(std::string_view novel_id) {
  auto flag = flag_for(novel_id);
  // exchange returns the previous value, so repeated stops for the same id log once until the flag
  // is cleared.
  if (!flag->exchange(true))
    VLOG_INFO(novel_stop_signal_log(), "[NovelStopSignal] 本地停止信号已设置: {}", novel_id);
}

void clear_local_novel_stop(std::string_view novel_id) {
  auto flag = find_flag(novel_id);
  if (!flag) return;
  flag->store(false);
  VLOG_INFO(novel_stop_signal_log(), "[NovelStopSignal] 本地停止信号已清除: {}", novel_id);
}

bool is_novel_stopped(std::string_view novel_id) {
  auto flag = find_flag(novel_id);
  return flag && flag->load();
}

void publish_stop_signal(std::string_view novel_id) {
  streaming_bus().publish_stop_signal(novel_id);
  VLOG_INFO(novel_stop_signal_log(), "[NovelStopSignal] 停止信号已通过 StreamingBus 发布: {}",
            novel_id);
}

void publish_start_signal(std::string_view novel_id) {
  streaming_bus().publish_start_signal(novel_id);
  VLOG_INFO(novel_stop_signal_log(), "[NovelStopSignal] 启动信号已通过 StreamingBus 发布: {}",
            novel_id);
}

void publish_forget_signal(std::string_view novel_id) {
  streaming_bus().publish_forget_signal(novel_id);
}

std::vector<std::string> take_forgotten_novels() {
  FlagTable& t = table();
  std::lock_guard lock(t.mu);
  std::vector<std::string> taken;
  // The swap empties the shared list under the lock, so two callers never receive the same entry.
  taken.swap(t.forgotten);
  return taken;
}

void inject_novel_stop_events() {
  VLOG_INFO(novel_stop_signal_log(),
            "[NovelStopSignal] 守护进程停止信号模块已就绪（Queue 驱动模式）");
}

std::size_t cleanup_stale_stop_signals(const std::set<std::string>& active_ids) {
  FlagTable& t = table();
  std::size_t removed = 0;
  {
    std::lock_guard lock(t.mu);
    for (auto it = t.flags.begin(); it != t.flags.end();) {
      if (it->first != kAllNovels && !active_ids.count(it->first)) {
        // A thread already holding this flag can still read it, but a later lookup finds no entry
        // and reports the novel as not stopped.
        it = t.flags.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  if (removed > 0)
    VLOG_INFO(novel_stop_signal_log(), "[NovelStopSignal] 清理了 {} 个过期的停止信号", removed);
  return removed;
}

std::size_t get_stop_signal_count() {
  FlagTable& t = table();
  std::lock_guard lock(t.mu);
  // Counts entries, not active stops: a flag that was set and then cleared still has its entry
  // here.
  return t.flags.size();
}

std::vector<std::string> get_all_stop_signal_ids() {
  FlagTable& t = table();
  std::lock_guard lock(t.mu);
  std::vector<std::string> ids;
  for (const auto& [id, flag] : t.flags) ids.push_back(id);
  return ids;
}

std::size_t clear_all_stop_signals() {
  FlagTable& t = table();
  std::lock_guard lock(t.mu);
  std::size_t count = t.flags.size();
  t.flags.clear();
  return count;
}

namespace {
// An atomic outside the table, so a waiting loop can poll it without the lock. It is never reset,
// so a waiter compares it with an earlier reading.
std::atomic<std::uint64_t> g_start_signals_received{0};
}  // namespace

std::uint64_t start_signals_received() { return g_start_signals_received.load(); }

void deliver_control_signal(const ControlSignal& signal) {
  if (signal.type == kStopSignal) {
    // The flag functions lock the table themselves, so they must run before the lock is taken
    // below; the mutex is not recursive.
    set_local_novel_stop(signal.novel_id);
  } else if (signal.type == kStartSignal) {
    clear_local_novel_stop(signal.novel_id);
    // Counted after the flag is cleared, so a waiter woken by the new count does not still see the
    // stop that this start ended.
    g_start_signals_received.fetch_add(1);
  } else if (signal.type == kForgetSignal) {
    // A step of the deleted book still running stops at its next check.
    set_local_novel_stop(signal.novel_id);
    FlagTable& t = table();
    std::lock_guard lock(t.mu);
    if (t.forgotten.size() < kInboxCapacity) t.forgotten.push_back(signal.novel_id);
    return;
  } else {
    return;
  }
  FlagTable& t = table();
  std::lock_guard lock(t.mu);
  // A full inbox gives up its oldest signal for the new one. The flag change of the lost signal
  // was already applied on arrival.
  if (t.inbox.size() >= kInboxCapacity) t.inbox.pop_front();
  t.inbox.push_back(signal);
}

std::vector<ControlSignal> take_control_signals(std::optional<std::string_view> novel_id,
                                                std::size_t limit) {
  FlagTable& t = table();
  std::lock_guard lock(t.mu);
  std::vector<ControlSignal> taken;
  // The limit counts signals taken, not signals examined. With inbox a, b, a, novel a and limit 1,
  // the first a is taken and b, a stay in order.
  for (auto it = t.inbox.begin(); it != t.inbox.end() && taken.size() < limit;) {
    if (!novel_id || it->novel_id == *novel_id) {
      taken.push_back(std::move(*it));
      it = t.inbox.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

}  // namespace vellumor::runtime
