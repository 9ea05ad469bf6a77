/*
 * Puts a default SQLite VFS in front of the system's one that refuses writes while a marker file
 * exists. Installing copies the system VFS, swaps in its own open and fills one shared method
 * table; an opened file then carries a header pointing at that table and a pointer to the system's
 * file, to which the calls are forwarded. The globals are filled before registration and read by
 * every open and write after it, so they must not change while files are open.
 */
#include "infrastructure/persistence/database/full_disk_stand_in.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <sqlite3.h>

namespace vellumor::persistence {

namespace {

std::string g_marker;
std::string g_refusals;  // the marker's name + ".refused"
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// The layer's file: its own header, then the system's file in the same block.
struct LayerFile {
  // Has to stay the first member: SQLite knows the block as a sqlite3_file and real_of casts that
  // pointer back.
  sqlite3_file header;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<LayerFile*>(file)->real; }
const sqlite3_io_methods& real_methods(sqlite3_file* file) { return *real_of(file)->pMethods; }

// Asked again at every write, so creating or removing the marker takes effect on connections that
// are already open.
bool disk_is_full() { return ::access(g_marker.c_str(), F_OK) == 0; }

// One byte per refused write, so that a test can tell which of its requests
// tried to write.
void count_refusal() {
  const int fd = ::open(g_refusals.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A count that cannot be kept does not matter to the caller: the write is refused all the same.
  if (fd < 0) return;
  const char byte = 'x';
  [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  ::close(fd);
}

int layer_close(sqlite3_file* file) { return real_methods(file).xClose(real_of(file)); }
int layer_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return real_methods(file).xRead(real_of(file), buffer, amount, offset);
}
int layer_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  // Writes alone are refused; truncating, syncing and locking still reach the system's file.
  if (disk_is_full()) {
    count_refusal();
    return SQLITE_FULL;
  }
  return real_methods(file).xWrite(real_of(file), buffer, amount, offset);
}
int layer_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return real_methods(file).xTruncate(real_of(file), size);
}
int layer_sync(sqlite3_file* file, int flags) {
  return real_methods(file).xSync(real_of(file), flags);
}
int layer_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_methods(file).xFileSize(real_of(file), size);
}
int layer_lock(sqlite3_file* file, int level) {
  return real_methods(file).xLock(real_of(file), level);
}
int layer_unlock(sqlite3_file* file, int level) {
  return real_methods(file).xUnlock(real_of(file), level);
}
int layer_check_reserved_lock(sqlite3_file* file, int* out) {
  return real_methods(file).xCheckReservedLock(real_of(file), out);
}
int layer_file_control(sqlite3_file* file, int op, void* arg) {
  return real_methods(file).xFileControl(real_of(file), op, arg);
}
int layer_sector_size(sqlite3_file* file) { return real_methods(file).xSectorSize(real_of(file)); }
int layer_device_characteristics(sqlite3_file* file) {
  return real_methods(file).xDeviceCharacteristics(real_of(file));
}
int layer_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  // The shared table announces version 3 whatever the system's file offers, so SQLite may call
  // this on a version 1 file, whose table has no such entry to forward to.
  if (real_methods(file).iVersion < 2) return SQLITE_IOERR;
  return real_methods(file).xShmMap(real_of(file), page, size, extend, out);
}
int layer_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  if (real_methods(file).iVersion < 2) return SQLITE_IOERR;
  return real_methods(file).xShmLock(real_of(file), offset, count, flags);
}
void layer_shm_barrier(sqlite3_file* file) {
  if (real_methods(file).iVersion >= 2) real_methods(file).xShmBarrier(real_of(file));
}
int layer_shm_unmap(sqlite3_file* file, int delete_flag) {
  if (real_methods(file).iVersion < 2) return SQLITE_OK;
  return real_methods(file).xShmUnmap(real_of(file), delete_flag);
}
int layer_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  // A null page with SQLITE_OK tells SQLite that nothing is mapped here, and it reads through
  // xRead instead.
  if (real_methods(file).iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real_methods(file).xFetch(real_of(file), offset, amount, out);
}
int layer_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  if (real_methods(file).iVersion < 3) return SQLITE_OK;
  return real_methods(file).xUnfetch(real_of(file), offset, page);
}

int layer_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* layer = reinterpret_cast<LayerFile*>(file);
  // The system's file starts right behind LayerFile, in the room that szOsFile adds for it.
  layer->real = reinterpret_cast<sqlite3_file*>(layer + 1);
  // Stays null when the system's open sets no methods, so that SQLite does not call close on a
  // file that was not opened.
  layer->header.pMethods = nullptr;
  const int rc = g_base->xOpen(g_base, name, layer->real, flags, out_flags);
  // SQLite closes a file whose methods are set, also after a failed open.
  if (layer->real->pMethods != nullptr) layer->header.pMethods = &g_methods;
  return rc;
}

}  // namespace

void install_full_disk_stand_in_if_asked() {
  const char* marker = std::getenv("VELLUMOR_TEST_FULL_DISK_MARKER");
  // g_base doubles as the installed flag: a second call would otherwise find this layer as the
  // default VFS and wrap it in itself.
  if (marker == nullptr || *marker == '\0' || g_base != nullptr) return;
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) return;
  g_marker = marker;
  g_refusals = g_marker + ".refused";
  g_methods = sqlite3_io_methods{3,
                                 &layer_close,
                                 &layer_read,
                                 &layer_write,
                                 &layer_truncate,
                                 &layer_sync,
                                 &layer_file_size,
                                 &layer_lock,
                                 &layer_unlock,
                                 &layer_check_reserved_lock,
                                 &layer_file_control,
                                 &layer_sector_size,
                                 &layer_device_characteristics,
                                 &layer_shm_map,
                                 &layer_shm_lock,
                                 &layer_shm_barrier,
                                 &layer_shm_unmap,
                                 &layer_fetch,
                                 &layer_unfetch};
  // The copy keeps the base's private data and its other functions, so deleting files or checking
  // for them goes straight to the system.
  g_vfs = *g_base;
  g_vfs.zName = "vellumor-full-disk-stand-in";
  // SQLite allocates this many bytes per file. With 8-byte pointers LayerFile takes 16, so the
  // system's file sits at offset 16 with its full size behind it.
  g_vfs.szOsFile = static_cast<int>(sizeof(LayerFile)) + g_base->szOsFile;
  g_vfs.xOpen = &layer_open;
  g_vfs.pNext = nullptr;
  // The 1 makes the layer the default, which connections that name no VFS then use.
  sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace vellumor::persistence
