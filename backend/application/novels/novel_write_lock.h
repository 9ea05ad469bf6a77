#pragma once

#include <mutex>
#include <string_view>

namespace vellumor::application {

struct NovelWriteStripe;

// Serialises, within this process, the check-then-write sequences on one
// novel (create if absent, append the next chapter number, ensure a chapter),
// so two requests cannot both pass the check and then collide in the store.
// Novels share a fixed set of mutexes by hash: unrelated novels may
// occasionally wait for each other, but the set never grows.
//
// The lock is handed over only once every text write of the novel that let
// go of it early (see TextWriteLock) is committed: what the holder reads is
// then what the store will keep.
//
// Thread safety: any thread. Do not take a second lock while holding one.
std::unique_lock<std::mutex> lock_novel_writes(std::string_view novel_id);

// The novel's write lock for replacing a chapter's text alone. Such a write
// sets only the text and its time of change, whatever the row it read, so
// it may let go of the lock once its write is queued, before the commit:
// the next text write of the book goes ahead at once, while every other
// locked writer still waits for the commit (see lock_novel_writes).
class TextWriteLock {
 public:
  explicit TextWriteLock(std::string_view novel_id);
  TextWriteLock(const TextWriteLock&) = delete;
  TextWriteLock& operator=(const TextWriteLock&) = delete;
  // Counts the write as settled when release_queued() was called.
  ~TextWriteLock();

  // Lets go of the lock with the write queued; call settled() once the write
  // is committed or has failed (the destructor does it otherwise).
  void release_queued();
  void settled();

 private:
  NovelWriteStripe& stripe_;
  std::unique_lock<std::mutex> lock_;
  bool unsettled_ = false;
};

}  // namespace vellumor::application
