/*
 * Keeps process-wide flags for a full disk and a damaged file, plus a per-thread fault that is
 * handed out once. The full flag is cleared by note_storage_writable, called directly or through
 * storage_room_is_back; nothing here clears the damaged flag. The flags are atomics, while the
 * noted folder and the room reader each have a mutex, and neither mutex is held while a reader
 * runs.
 */
#include "infrastructure/persistence/database/storage_state.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <sqlite3.h>

#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/storage_room.h"

namespace vellumor::persistence {
namespace {

// Room made in the folder after a failure that counts as the disk taking
// writes again: a few pages of SQLite and its journal.
constexpr std::uintmax_t kRoomMadeBytes = 1u << 20;

std::atomic<bool> g_full{false};
std::atomic<std::uint64_t> g_full_failures{0};
std::atomic<bool> g_damaged{false};
thread_local StorageFault t_fault = StorageFault::kNone;

// Where the failure was met and how much room was left there.
struct FullFolder {
  std::filesystem::path folder;
  std::uintmax_t available_bytes = 0;
};
std::mutex g_folder_mu;
std::optional<FullFolder> g_full_folder;  // guarded by g_folder_mu

// The error_code overload reports failure without throwing, so an unreadable folder becomes
// nullopt.
std::optional<std::uintmax_t> statfs_available_bytes(const std::filesystem::path& folder) {
  std::error_code error;
  const auto space = std::filesystem::space(folder, error);
  if (error) return std::nullopt;
  return space.available;
}

std::mutex g_room_reader_mu;
StorageRoomReader g_room_reader;  // guarded by g_room_reader_mu; empty: statfs

std::optional<std::uintmax_t> available_bytes(const std::filesystem::path& folder) {
  StorageRoomReader reader;
  {
    // Copied under the lock and called after it, so a slow reader does not block
    // set_storage_room_reader, and one that calls it does not deadlock.
    std::lock_guard lock(g_room_reader_mu);
    reader = g_room_reader;
  }
  return reader ? reader(folder) : statfs_available_bytes(folder);
}

}  // namespace

void note_storage_full() {
  note_thread_storage_fault(StorageFault::kFull);
  // Counts every refused write, while the exchange below logs only the one that turns the flag on.
  g_full_failures.fetch_add(1, std::memory_order_relaxed);
  if (!g_full.exchange(true)) {
    VLOG_ERROR(logging::get_logger("persistence.storage"), "数据库所在磁盘已满，写入被拒绝");
  }
}

void note_storage_full(const std::filesystem::path& database_file) {
  const auto folder = database_file.parent_path();
  // Each readable figure replaces the earlier baseline; an unreadable one leaves it as it was.
  if (const auto available = available_bytes(folder)) {
    std::lock_guard lock(g_folder_mu);
    g_full_folder = FullFolder{folder, *available};
  }
  note_storage_full();
}

void note_storage_writable() {
  {
    // Dropping the baseline keeps a later failure noted without a path from being measured against
    // an old folder.
    std::lock_guard lock(g_folder_mu);
    g_full_folder.reset();
  }
  if (g_full.exchange(false)) {
    VLOG_INFO(logging::get_logger("persistence.storage"), "数据库写入已恢复");
  }
}

bool storage_is_full() { return g_full.load(std::memory_order_relaxed); }

std::uint64_t storage_full_failures() { return g_full_failures.load(std::memory_order_relaxed); }

bool storage_room_is_back() {
  if (!storage_is_full()) return false;
  std::optional<FullFolder> noted;
  {
    std::lock_guard lock(g_folder_mu);
    noted = g_full_folder;
  }
  // With no folder noted there is nothing to compare, so only a direct note_storage_writable
  // clears the state.
  if (!noted) return false;
  const auto available = available_bytes(noted->folder);
  // Room is measured against the figure at the failure, not against zero: with 40,960 bytes noted,
  // the state clears from 1,089,536 bytes on. An unreadable figure keeps the disk noted full.
  if (!available || *available < noted->available_bytes + kRoomMadeBytes) return false;
  VLOG_INFO(logging::get_logger("persistence.storage"), "数据库所在磁盘已有空闲空间");
  note_storage_writable();
  return true;
}

bool storage_room_is_short(const std::filesystem::path& database_file) {
  const auto available = available_bytes(database_file.parent_path());
  // An absolute limit here, since no failure has set a baseline: under 1 MiB free counts as short.
  return available && *available < kRoomMadeBytes;
}

void set_storage_room_reader(StorageRoomReader reader) {
  std::lock_guard lock(g_room_reader_mu);
  g_room_reader = std::move(reader);
}

bool is_storage_full_code(int sqlite_code) { return (sqlite_code & 0xff) == SQLITE_FULL; }

void note_storage_damaged() {
  // Set on every call, so each thread that meets the damage has it to report, though it is logged
  // once.
  note_thread_storage_fault(StorageFault::kDamaged);
  if (!g_damaged.exchange(true)) {
    VLOG_ERROR(logging::get_logger("persistence.storage"), "数据库文件已损坏");
  }
}

bool storage_is_damaged() { return g_damaged.load(std::memory_order_relaxed); }

bool is_storage_damaged_code(int sqlite_code) {
  // Extended codes keep the primary one in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff = 11, SQLITE_CORRUPT.
  const int primary = sqlite_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Full then damaged ends as kDamaged, and so does damaged then full. Passing kNone clears nothing;
// only taking the fault does.
void note_thread_storage_fault(StorageFault fault) {
  // A damaged file outweighs a full disk: freeing room will not mend it.
  if (fault == StorageFault::kDamaged || t_fault == StorageFault::kNone) t_fault = fault;
}

// Reading also resets, so a second call with no new failure between returns kNone, and a reused
// thread does not carry a taken fault into later work.
StorageFault take_thread_storage_fault() { return std::exchange(t_fault, StorageFault::kNone); }

}  // namespace vellumor::persistence
