#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace vellumor::persistence {

// The families of SQLite failures, as callers tell them apart: operational
// failures (locks, missing tables, I/O, syntax) may be retried or logged;
// integrity failures are refused rows; database failures are damaged files.
enum class SqliteErrorKind { kOperational, kIntegrity, kDatabase, kProgramming };

// A failure reported by SQLite. `what()` is SQLite's own message (for example
// "database is locked" or "UNIQUE constraint failed: chapters.id"), possibly
// prefixed with context such as the database path.
class SqliteError : public std::runtime_error {
 public:
  // `code` is SQLite's extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE...).
  SqliteError(int code, const std::string& message);

  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  SqliteErrorKind kind() const;
  bool is_operational() const { return kind() == SqliteErrorKind::kOperational; }

  // True for an operational failure whose text mentions "locked" or "busy":
  // the ones worth waiting for and retrying.
  bool is_locked_or_busy() const;

 private:
  int code_;
};

// Thrown when a write must go to the single writer but this process has no
// persistence queue to carry it.
class PersistenceQueueNotReady : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `error` says the database file itself is damaged ("malformed",
// "disk image", "file is not a database"), as opposed to a transient lock.
bool is_sqlite_storage_corruption(const std::exception& error);

// True when `error` is a write refused for a full disk (StorageFullError, or
// SQLite's full-disk code) or SQLite's report of a damaged file: failures
// that no later step of the same run can get past.
bool is_storage_failure(const std::exception& error);

// The author's message for such a failure (storage_state.h: a full disk or a
// damaged file), for work that reports it in a text of its own (a stream's
// error frame, a background run's status); nullopt for any other failure.
std::optional<std::string> storage_failure_message(const std::exception& error);

}  // namespace vellumor::persistence
