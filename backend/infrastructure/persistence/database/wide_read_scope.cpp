/*
 * Widens the page cache of the thread's connection for one scope and puts the old size back
 * afterwards. The constructor reads the current size, raises it only when smaller, and then keeps
 * the connection; the destructor takes a kept connection as the sign that there is something to
 * restore. Failures on either side are logged and do not leave the scope.
 */
#include "infrastructure/persistence/database/wide_read_scope.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {
namespace {

auto& scope_log() {
  static auto log = logging::get_logger("infrastructure.persistence.read_scope");
  return log;
}

// The size as PRAGMA cache_size states it: pages when positive, KiB when negative.
long long cache_size_of(SqliteConnection& connection) {
  const auto row = connection.execute("PRAGMA cache_size").fetchone();
  if (!row || row->empty()) throw std::runtime_error("PRAGMA cache_size gave no row");
  return row->begin()->get<long long>();
}

void set_cache_size(SqliteConnection& connection, long long value) {
  connection.execute("PRAGMA cache_size=" + std::to_string(value));
}

}  // namespace

WideReadScope::WideReadScope(DatabaseConnection& db, int cache_kib) noexcept {
  try {
    HeldConnection connection = db.hold_connection();
    // With the default of 4096, a size of -2000 is 2000 KiB and is widened, while 2000 pages count
    // as 8000 KiB and stay. A nested scope of equal size finds -4096 and returns here, leaving the
    // restore to the outer one.
    const long long before = cache_size_of(*connection);
    // Compare in KiB; a size in pages counts as 4 KiB pages, the file's own.
    const long long before_kib = before < 0 ? -before : before * 4;
    if (before_kib >= cache_kib) return;
    set_cache_size(*connection, -static_cast<long long>(cache_kib));
    connection_.emplace(std::move(connection));
    restore_ = before;
  } catch (const std::exception& error) {
    VLOG_WARN(scope_log(), "读取缓存未能放大，按原样读取: {}", text::error_text(error));
  }
}

WideReadScope::~WideReadScope() {
  if (!connection_) return;
  try {
    set_cache_size(**connection_, restore_);
  } catch (const std::exception& error) {
    VLOG_WARN(scope_log(), "读取缓存未能恢复原大小: {}", text::error_text(error));
  }
}

}  // namespace vellumor::persistence
