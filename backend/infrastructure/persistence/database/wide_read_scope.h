#pragma once

#include <optional>

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

// For the length of one batch of reads on this thread (a chapter's context),
// the thread's connection keeps up to `cache_kib` of pages. A reader's small
// cache would drop a table's pages between the batch's queries and read them
// again from the file; the batch reads the same few tables a dozen times.
// The cache shrinks back when the scope ends, freeing its pages, so idle
// readers stay small.
//
// Nothing else changes: no transaction is opened, and a scope that cannot
// widen the cache only logs it and leaves the reads as they were. A scope
// that widened the cache holds the thread's connection (HeldConnection): the
// batch may write and wait for the writer midway, and the connection whose
// cache it restores at its end must still be this thread's. Scopes may nest.
// Thread safety: create and destroy on one thread.
class WideReadScope {
 public:
  static constexpr int kDefaultCacheKib = 4096;

  explicit WideReadScope(DatabaseConnection& db, int cache_kib = kDefaultCacheKib) noexcept;
  ~WideReadScope();
  WideReadScope(const WideReadScope&) = delete;
  WideReadScope& operator=(const WideReadScope&) = delete;

 private:
  std::optional<HeldConnection> connection_;  // none: nothing to restore
  long long restore_ = 0;                     // the cache_size value before
};

}  // namespace vellumor::persistence
