#pragma once

#include <stdexcept>

// Whether the disk under the database has run full. SQLite's full-disk
// failure is noted wherever a statement meets it, and cleared once a write
// commits again; the write paths and the health answer read it. Nothing is
// half-written meanwhile: the failed transaction is rolled back whole.
namespace vellumor::persistence {

// What the author is told when a write could not be stored for lack of space.
inline constexpr char kStorageFullMessage[] = "磁盘空间已满，本次修改未能保存。请清理磁盘空间后重试，已保存的内容不受影响。";

void note_storage_full();
void note_storage_writable();
bool storage_is_full();
// True for SQLite's full-disk result code, primary or extended.
bool is_storage_full_code(int sqlite_code);

// A write was refused because the disk is full.
class StorageFullError : public std::runtime_error {
 public:
  StorageFullError() : std::runtime_error(kStorageFullMessage) {}
};

}  // namespace vellumor::persistence
