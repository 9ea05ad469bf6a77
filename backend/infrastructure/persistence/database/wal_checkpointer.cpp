#include "infrastructure/persistence/database/wal_checkpointer.h"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/threads/background_thread.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/standard_pragmas.h"
#include "infrastructure/persistence/database/write_turn.h"

namespace vellumor::persistence {

namespace {

auto& wal_checkpointer_log() {
  static auto logger = logging::get_logger("persistence.database");
  return logger;
}

// A refused truncation is tried again after this, doubling up to the longest.
constexpr std::chrono::milliseconds kFirstRetryDelay{500};
constexpr std::chrono::milliseconds kLongestRetryDelay{30000};

// Past this size a refused truncation waits a little for the readers. Under
// a steady load of saves and reads some reader is nearly always on the WAL,
// so a truncation that never waits never happens: the WAL grew by every
// write, to gigabytes on the author's disk within a minute, and the index of
// it that the process maps grew with it (and stays at its largest). The
// readers on the WAL finish within the wait, and those that start meanwhile
// read the database file itself and do not hold it up. Readers that outlast
// the wait every time are possible all the same, so it is tried at most once
// a second: this process's writes are held back for at most a tenth of the
// time, and only while the WAL is that large.
constexpr std::uintmax_t kWaitedTruncationWal = 16ull << 20;

// Checkpoints start at least this far apart; the requests made meanwhile are
// served by the next one. A truncation holds this process's writes back
// while it syncs: asked for on every twentieth commit, under a backlog of
// digests it ran sixty times a second and held the write turn a fifth of
// the time. The WAL grows by a tenth of a second's writes at most meanwhile.
constexpr std::chrono::milliseconds kCheckpointSpacing{100};
constexpr int kTruncationWaitMs = 100;
constexpr std::chrono::milliseconds kWaitedTruncationSpacing{1000};

}  // namespace

WalCheckpointer::WalCheckpointer(std::string db_path, std::chrono::milliseconds quiet)
    : db_path_(std::move(db_path)), quiet_(quiet) {}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (connection_) connection_->close();
  connection_.reset();
}

void WalCheckpointer::request() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || requested_) return;
    requested_ = true;
    if (!thread_.joinable()) {
      thread_ = threads::start_background_thread([this] { run(); });
      return;
    }
  }
  wake_.notify_one();
}

void WalCheckpointer::note_commit() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    last_commit_ = std::chrono::steady_clock::now();
    if (quiet_due_) return;
    quiet_due_ = true;
    if (!thread_.joinable()) {
      thread_ = threads::start_background_thread([this] { run(); });
      return;
    }
  }
  wake_.notify_one();
}

std::int64_t WalCheckpointer::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

bool WalCheckpointer::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return stopping_ || (!requested_ && !running_); });
}

void WalCheckpointer::run() {
  pthread_setname_np(pthread_self(), "WalCheckpoint");
  std::unique_lock lock(mu_);
  auto retry_delay = kFirstRetryDelay;
  for (;;) {
    const auto asked = [this] { return requested_ || stopping_; };
    if (retry_due_) {
      if (!wake_.wait_for(lock, retry_delay, asked))
        retry_delay = std::min(retry_delay * 2, kLongestRetryDelay);
    } else if (quiet_due_) {
      // Each commit meanwhile moves the truncation on.
      while (!wake_.wait_until(lock, last_commit_ + quiet_, asked)) {
        if (std::chrono::steady_clock::now() >= last_commit_ + quiet_) break;
      }
    } else {
      wake_.wait(lock, [this] { return requested_ || stopping_ || quiet_due_; });
      if (!requested_ && !stopping_) continue;
    }
    if (stopping_) break;
    if (wake_.wait_until(lock, last_run_ + kCheckpointSpacing, [this] { return stopping_; })) break;
    if (requested_) retry_delay = kFirstRetryDelay;
    requested_ = false;
    quiet_due_ = false;
    running_ = true;
    lock.unlock();
    const bool truncated = checkpoint_once();
    lock.lock();
    last_run_ = std::chrono::steady_clock::now();
    retry_due_ = !truncated;
    running_ = false;
    idle_.notify_all();
  }
  idle_.notify_all();
}

std::uintmax_t WalCheckpointer::wal_size() const {
  std::error_code error;
  const auto size = std::filesystem::file_size(db_path_ + "-wal", error);
  return error ? 0 : size;
}

bool WalCheckpointer::checkpoint_once() {
  try {
    if (!connection_) {
      connection_ = SqliteConnection::open(db_path_, BUSY_TIMEOUT_MS);
      apply_standard_pragmas(*connection_);
      apply_reader_pragmas(*connection_);
    }
    connection_->checkpoint_passive();
    // First no wait at all for the truncation. It holds the file's write lock
    // while it copies and syncs, so it takes this process's write turn: the
    // writers that met it on the lock slept there, polling, for about a
    // fifth of a digest backlog.
    bool truncated = [this] {
      const WriteTurn turn;
      return connection_->checkpoint_truncate(0);
    }();
    const auto now = std::chrono::steady_clock::now();
    if (!truncated && now - last_waited_ >= kWaitedTruncationSpacing &&
        wal_size() >= kWaitedTruncationWal) {
      last_waited_ = now;
      // In this process's write turn, so that its own writer waits for the
      // turn (and is woken when it is handed back) instead of polling the
      // file's lock while the truncation waits for readers.
      WriteTurn turn;
      truncated = connection_->checkpoint_truncate(kTruncationWaitMs);
    }
    if (truncated) {
      std::lock_guard lock(mu_);
      ++completed_;
      return true;
    }
  } catch (const std::exception& e) {
    // A checkpoint is an optimisation; the WAL stays valid without it.
    VLOG_DEBUG(wal_checkpointer_log(), "WAL checkpoint skipped: {}", e.what());
  }
  return false;
}

}  // namespace vellumor::persistence
