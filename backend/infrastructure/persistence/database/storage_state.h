#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>

// Whether the disk under the database has run full, and whether the
// database file is damaged. SQLite's full-disk failure is noted wherever a
// statement meets it, and cleared once a write commits again or the folder
// has room again; the write paths and the health answer read it. Nothing is
// half-written meanwhile: the failed transaction is rolled back whole. A
// damaged file stays noted until the program restarts.
namespace vellumor::persistence {

// What the author is told when a write could not be stored for lack of space.
inline constexpr char kStorageFullMessage[] =
    "磁盘空间已满，本次修改未能保存。请清理磁盘空间后重试，已保存的内容不受影响。";

// What the author is told when the database file cannot be read as one.
inline constexpr char kStorageDamagedMessage[] =
    "数据库文件已损坏，本次操作未能完成。请关闭程序，用备份替换数据文件夹中的数据库文件后再打开。";

void note_storage_full();
// The same, remembering the room left in the folder of `database_file`, so
// that the state clears as soon as room is made there (storage_room_is_back).
void note_storage_full(const std::filesystem::path& database_file);
void note_storage_writable();
bool storage_is_full();
// How many writes have met a full disk since the program started, in any
// thread: a request whose queued writes ran on the writer thread compares it
// before and after.
std::uint64_t storage_full_failures();
// While the disk is noted full: true, and the state cleared, when the folder
// noted with the failure has gained room since. Cheap (one statfs call).
bool storage_room_is_back();
// Whether the folder of `database_file` has less room than a write needs
// (its pages and journal), asked before any write fails: a health check
// that waited for the first refused write would say healthy on a full disk.
// An unreadable figure is not taken for a full disk.
bool storage_room_is_short(const std::filesystem::path& database_file);
// True for SQLite's full-disk result code, primary or extended.
bool is_storage_full_code(int sqlite_code);

void note_storage_damaged();
bool storage_is_damaged();
// True for SQLite's result codes of a damaged file ("malformed", "not a
// database"), primary or extended.
bool is_storage_damaged_code(int sqlite_code);

// The storage failure the calling thread met since it last asked: the HTTP
// layer asks once per request, so a route that turned such a failure into
// an answer of its own still answers what the author can act on.
enum class StorageFault { kNone, kFull, kDamaged };
void note_thread_storage_fault(StorageFault fault);
StorageFault take_thread_storage_fault();

// A write was refused because the disk is full.
class StorageFullError : public std::runtime_error {
 public:
  StorageFullError() : std::runtime_error(kStorageFullMessage) {}
};

}  // namespace vellumor::persistence
