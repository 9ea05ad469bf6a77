#include "application/novels/novel_write_lock.h"

#include <array>
#include <atomic>
#include <functional>

namespace vellumor::application {

struct NovelWriteStripe {
  std::mutex mu;
  // Text writes queued under `mu` and not yet committed. It rises only under
  // `mu`, so a holder that waits for zero cannot be overtaken.
  std::atomic<int> unsettled{0};
};

namespace {

// Enough that books rarely share one: most writers hold their book's mutex
// until their commit, so two busy books on one mutex take turns at every
// commit. (With 64, a quarter of 20 books shared theirs with another.)
constexpr std::size_t kStripes = 1024;

NovelWriteStripe& stripe_of(std::string_view novel_id) {
  static std::array<NovelWriteStripe, kStripes> stripes;
  return stripes[std::hash<std::string_view>{}(novel_id) % stripes.size()];
}

}  // namespace

std::unique_lock<std::mutex> lock_novel_writes(std::string_view novel_id) {
  NovelWriteStripe& stripe = stripe_of(novel_id);
  std::unique_lock<std::mutex> lock(stripe.mu);
  for (int left = stripe.unsettled.load(); left != 0; left = stripe.unsettled.load()) {
    stripe.unsettled.wait(left);
  }
  return lock;
}

TextWriteLock::TextWriteLock(std::string_view novel_id)
    : stripe_(stripe_of(novel_id)), lock_(stripe_.mu) {}

TextWriteLock::~TextWriteLock() { settled(); }

void TextWriteLock::release_queued() {
  if (!lock_.owns_lock()) return;
  stripe_.unsettled.fetch_add(1);
  unsettled_ = true;
  lock_.unlock();
}

void TextWriteLock::settled() {
  if (!unsettled_) return;
  unsettled_ = false;
  if (stripe_.unsettled.fetch_sub(1) == 1) stripe_.unsettled.notify_all();
}

}  // namespace vellumor::application
