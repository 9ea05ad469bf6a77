/*
 * Keeps one process-wide shared pointer to the phrase table behind a mutex, so that installing and
 * fetching may happen on different threads.
 */
#include "application/chapter_craft/rules/cliche_pattern_source.h"

#include <mutex>

namespace vellumor::application::chapter_craft::rules {

namespace {

struct ClicheSourceSlot {
  std::mutex mu;
  std::shared_ptr<const ClichePatternSource> source;  // guarded by mu
};

ClicheSourceSlot& cliche_source_slot() {
  static ClicheSourceSlot slot;
  return slot;
}

}  // namespace

void install_cliche_pattern_source(std::shared_ptr<const ClichePatternSource> source) {
  auto& slot = cliche_source_slot();
  std::lock_guard lock(slot.mu);
  slot.source = std::move(source);
}

std::shared_ptr<const ClichePatternSource> installed_cliche_pattern_source() {
  auto& slot = cliche_source_slot();
  std::lock_guard lock(slot.mu);
  // The pointer is copied while the lock is held; the caller's copy keeps that source alive after
  // a later install replaces it.
  return slot.source;
}

}  // namespace vellumor::application::chapter_craft::rules
