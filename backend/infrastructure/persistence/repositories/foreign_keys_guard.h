#pragma once

namespace vellumor::persistence {

class SqliteConnection;

// Switches foreign-key enforcement of one connection off while it lives and
// back to its earlier setting when it ends, also when the work inside fails.
// SQLite ignores the switch inside a transaction, so the guard refuses to
// start while one is open instead of silently leaving enforcement on (or,
// later, off).
//
// REQUIRES: work done under the guard ends its transaction before the guard
// ends; one still open then is rolled back so that the setting can return.
class ForeignKeysOffGuard {
 public:
  static constexpr char kTransactionOpen[] =
      "Foreign keys cannot be switched while a transaction is open on the connection";

  // `connection` must outlive the guard. Throws std::logic_error
  // (kTransactionOpen) when a transaction is open, and SqliteError when the
  // switch fails; in both cases nothing was changed.
  explicit ForeignKeysOffGuard(SqliteConnection& connection);
  ForeignKeysOffGuard(const ForeignKeysOffGuard&) = delete;
  ForeignKeysOffGuard& operator=(const ForeignKeysOffGuard&) = delete;
  // Restores the earlier setting; never throws (a failure is logged).
  ~ForeignKeysOffGuard();

 private:
  SqliteConnection& connection_;
  bool was_on_ = false;
};

// The connection's current foreign-key setting.
bool foreign_keys_enabled(SqliteConnection& connection);

}  // namespace vellumor::persistence
