#pragma once

namespace vellumor::persistence {

class DatabaseConnection;
class SqliteConnection;

// For the length of one batch of reads on this thread (a chapter's context),
// the thread's connection keeps up to `cache_kib` of pages. A reader's small
// cache would drop a table's pages between the batch's queries and read them
// again from the file; the batch reads the same few tables a dozen times.
// The cache shrinks back when the scope ends, freeing its pages, so idle
// readers stay small.
//
// Nothing else changes: no transaction is opened, and a scope that cannot
// widen the cache only logs it and leaves the reads as they were. Scopes may
// nest. Thread safety: create and destroy on one thread.
class WideReadScope {
 public:
  static constexpr int kDefaultCacheKib = 4096;

  explicit WideReadScope(DatabaseConnection& db, int cache_kib = kDefaultCacheKib) noexcept;
  ~WideReadScope();
  WideReadScope(const WideReadScope&) = delete;
  WideReadScope& operator=(const WideReadScope&) = delete;

 private:
  SqliteConnection* connection_ = nullptr;  // null: nothing to restore
  long long restore_ = 0;                   // the cache_size value before
};

}  // namespace vellumor::persistence
