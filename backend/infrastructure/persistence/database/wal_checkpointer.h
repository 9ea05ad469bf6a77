#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vellumor::persistence {

class SqliteConnection;

// Keeps the WAL of one database file short, on a thread and connection of its
// own, so that the writer never copies pages, syncs the database file or
// waits for readers inside a save. Each request copies what the WAL holds
// into the database (a checkpoint that never blocks the writer or a reader)
// and then truncates the WAL when no reader is on it and no write is under
// way; once the WAL has grown past a few megabytes, the truncation waits a
// moment for the readers (at most once a second), holding this process's
// writes back meanwhile. A truncation takes this process's write turn.
// Checkpoints start at least a tenth of a second apart: the requests made
// meanwhile are served by the next one.
// A truncation that is still refused is tried again on its own, a
// little later each time (up to half a minute), until readers allow it or a
// new request comes: after a long load the WAL must not stay as large as
// the load made it just because no write follows. Commits too few to ask
// for a checkpoint have the WAL truncated once the writes have been quiet
// for a while, so that it does not stay on the author's disk beside the
// database (a few hundred kilobytes after every burst of saves).
//
// Thread safety: every operation from any thread.
class WalCheckpointer {
 public:
  // Commits quiet for this long have the WAL truncated without a request.
  static constexpr std::chrono::milliseconds kQuietTruncation{10000};

  explicit WalCheckpointer(std::string db_path, std::chrono::milliseconds quiet = kQuietTruncation);
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  // Ends the thread after the checkpoint under way and closes its
  // connection; later requests are dropped, as are those not yet served
  // (the WAL stays valid without them).
  void stop();

  // Asks for a checkpoint; requests made while one waits are served by it.
  void request();
  // Tells of a commit that asked for no checkpoint: the WAL is truncated
  // once no commit has followed it for the quiet interval.
  void note_commit();
  // Checkpoints that truncated the WAL.
  std::int64_t completed() const;
  // Returns true once no checkpoint is asked for or under way; false when
  // `timeout` passes first.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  void run();
  // True when the WAL was truncated.
  bool checkpoint_once();
  std::uintmax_t wal_size() const;

  const std::string db_path_;
  const std::chrono::milliseconds quiet_;
  std::unique_ptr<SqliteConnection> connection_;  // the thread's own; opened on first use

  mutable std::mutex mu_;
  std::condition_variable wake_;
  mutable std::condition_variable idle_;
  bool requested_ = false;  // guarded by mu_
  bool running_ = false;    // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  bool retry_due_ = false;  // a truncation was refused; guarded by mu_
  bool quiet_due_ = false;  // a commit since the last checkpoint; guarded by mu_
  std::chrono::steady_clock::time_point last_commit_{};  // guarded by mu_
  std::int64_t completed_ = 0;                           // guarded by mu_
  std::chrono::steady_clock::time_point last_waited_{};  // the thread's own
  std::chrono::steady_clock::time_point
      last_run_{};      // when the last checkpoint ended; guarded by mu_
  std::thread thread_;  // started on the first request
};

}  // namespace vellumor::persistence
