/*
 * Lends a database connection for one scope, taken from the process's handle or from a pool, and
 * undoes open work when the scope ends in an exception. The owner is moved in first and the raw
 * pointer read from the stored member, so users need not know which kind they hold.
 */
#include "engine/infrastructure/connection_handle.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::engine {

ConnectionHandle::Borrowed::Borrowed(persistence::HeldConnection held)
    : held_(std::move(held)),
      connection_(&**held_),
      uncaught_at_start_(std::uncaught_exceptions()) {}

ConnectionHandle::Borrowed::Borrowed(persistence::SQLiteConnectionPool::Lease lease)
    : lease_(std::move(lease)),
      connection_(&**lease_),
      uncaught_at_start_(std::uncaught_exceptions()) {}

ConnectionHandle::Borrowed::~Borrowed() {
  // Compared with the count at construction, not zero: a loan made during another unwinding starts
  // and ends at 1 and keeps its transaction.
  if (std::uncaught_exceptions() <= uncaught_at_start_) return;
  try {
    if (connection_->in_transaction()) connection_->rollback();
  } catch (...) {
    // Unwinding already: the lease (if any) gives the connection back, and
    // the pool rolls it back once more on its own.
  }
}

ConnectionHandle::ConnectionHandle(persistence::DatabaseConnection& database)
    : database_(&database) {}

ConnectionHandle::ConnectionHandle(persistence::SQLiteConnectionPool& pool) : pool_(&pool) {}

ConnectionHandle::Borrowed ConnectionHandle::get_connection() const {
  if (pool_ != nullptr) return Borrowed(pool_->get_connection());
  return Borrowed(database_->hold_connection());
}

const std::string& ConnectionHandle::db_path() const {
  return pool_ != nullptr ? pool_->db_path() : database_->db_path();
}

}  // namespace vellumor::engine
