#include "infrastructure/persistence/database/storage_state.h"

#include <atomic>

#include <sqlite3.h>

#include "infrastructure/logging/logger.h"

namespace vellumor::persistence {
namespace {

std::atomic<bool> g_full{false};

}  // namespace

void note_storage_full() {
  if (!g_full.exchange(true)) {
    VLOG_ERROR(logging::get_logger("persistence.storage"), "数据库所在磁盘已满，写入被拒绝");
  }
}

void note_storage_writable() {
  if (g_full.exchange(false)) {
    VLOG_INFO(logging::get_logger("persistence.storage"), "数据库写入已恢复");
  }
}

bool storage_is_full() { return g_full.load(std::memory_order_relaxed); }

bool is_storage_full_code(int sqlite_code) { return (sqlite_code & 0xff) == SQLITE_FULL; }

}  // namespace vellumor::persistence
