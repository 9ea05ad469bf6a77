#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vellumor::threads {

// One mutex per key (a book, an act) while anyone holds it or waits for it.
// A key nobody uses has no entry: a table that kept one for every book the
// process had touched grew with the library, and after a load its entries
// lay scattered over the heap, each keeping a page of freed memory resident.
//
// `Mutex` is std::mutex or std::recursive_mutex (a thread that holds a
// key's lock may then take it again). Thread safety: any thread.
template <typename Mutex>
class KeyedLocks {
  struct Entry;

 public:
  class [[nodiscard]] Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { owner_.release(key_, entry_); }

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks& owner, std::string key, Entry& entry)
        : owner_(owner), key_(std::move(key)), entry_(entry) {}
    KeyedLocks& owner_;
    std::string key_;
    Entry& entry_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits for the key's lock; it is held until the guard goes.
  Guard lock(std::string key) {
    Entry* entry = nullptr;
    {
      std::lock_guard table(mu_);
      entry = &entries_[key];
      ++entry->users;
    }
    // Entries are nodes, so this one stays where it is while others come and
    // go, and it is not erased while it counts this thread as a user.
    entry->mutex.lock();
    return Guard(*this, std::move(key), *entry);
  }

  // How many keys have an entry now.
  std::size_t size() {
    std::lock_guard table(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    Mutex mutex;
    std::size_t users = 0;  // guarded by mu_
  };

  void release(const std::string& key, Entry& entry) {
    entry.mutex.unlock();
    std::lock_guard table(mu_);
    if (--entry.users == 0) entries_.erase(key);
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace vellumor::threads
