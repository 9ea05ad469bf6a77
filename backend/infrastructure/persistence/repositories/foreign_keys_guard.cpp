/*
 * Turns SQLite's foreign-key enforcement off for a scope and restores it afterwards. The
 * constructor records the setting and the destructor acts on that record, so a guard created while
 * enforcement is already off changes nothing at either end.
 */
#include "infrastructure/persistence/repositories/foreign_keys_guard.h"

#include <stdexcept>

#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {
namespace {

auto& foreign_keys_guard_log() {
  static auto logger = logging::get_logger("persistence.foreign_keys");
  return logger;
}

}  // namespace

bool foreign_keys_enabled(SqliteConnection& connection) {
  const auto row = connection.execute("PRAGMA foreign_keys").fetchone();
  return row && row->begin()->is_number() && row->begin()->get<int>() != 0;
}

ForeignKeysOffGuard::ForeignKeysOffGuard(SqliteConnection& connection) : connection_(connection) {
  if (connection_.in_transaction()) throw std::logic_error(kTransactionOpen);
  was_on_ = foreign_keys_enabled(connection_);
  if (was_on_) connection_.execute("PRAGMA foreign_keys = OFF");
}

ForeignKeysOffGuard::~ForeignKeysOffGuard() {
  if (!was_on_) return;
  try {
    if (connection_.in_transaction()) {
      VLOG_ERROR(foreign_keys_guard_log(),
                 "Transaction still open when restoring foreign keys; rolling it back");
      connection_.rollback();
    }
    connection_.execute("PRAGMA foreign_keys = ON");
    if (!foreign_keys_enabled(connection_))
      VLOG_ERROR(foreign_keys_guard_log(), "Foreign keys could not be switched on again");
  } catch (const std::exception& e) {
    VLOG_ERROR(foreign_keys_guard_log(), "Foreign keys could not be switched on again: {}",
               e.what());
  }
}

}  // namespace vellumor::persistence
