/*
 * Holds the process-wide subsystem ports behind one mutex: readers get a copy, updates edit the
 * record in place.
 */
#include "application/novels/manuscript_hooks.h"

#include <mutex>

namespace vellumor::application {

namespace {

struct Registry {
  std::mutex mu;
  ManuscriptHooks hooks;  // Guarded by mu.
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

ManuscriptHooks current_manuscript_hooks() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  return reg.hooks;
}

void update_manuscript_hooks(const std::function<void(ManuscriptHooks&)>& change) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  // Runs under the lock, so `change` must not call back into these functions: the mutex is not
  // recursive.
  change(reg.hooks);
}

void notify_chapters_changed(const std::string& novel_id, std::optional<int> chapter_number) {
  // The lock is already released here, so a listener may read the hooks itself.
  if (auto listener = current_manuscript_hooks().chapter_listener) listener->chapters_changed(novel_id, chapter_number);
}

}  // namespace vellumor::application
