/*
 * Removes one novel's runtime state in three steps: a forget signal, the shared-state entries,
 * then the streaming messages. Each step has its own try block, so a std::exception in one is
 * logged and the next still runs.
 */
#include "infrastructure/runtime/shared_state/forget_autopilot_book.h"

#include <string>

#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"

namespace vellumor::runtime {

namespace {

auto forget_book_log() {
  static auto log = logging::get_logger("infrastructure.runtime.forget_autopilot_book");
  return log;
}

}  // namespace

void forget_autopilot_book(std::string_view novel_id) {
  // Without an id the keys below would be built from an empty text and name no book.
  if (novel_id.empty()) return;
  const std::string id(novel_id);
  try {
    publish_forget_signal(id);
  } catch (const std::exception& error) {
    VLOG_WARN(forget_book_log(), "通知守护进程删除小说运行态失败 novel={}: {}", id, error.what());
  }
  try {
    // These removals share one try block, so an exception in one skips the rest of the block.
    get_shared_state_repository()->clear_novel(id);
    SharedDict& dict = *get_shared_state();
    // Every side key of the book, the ones written after start-up included.
    for (const std::string& key : dict.keys(SharedStateRepository::novel_key(id) + ":"))
      dict.erase(key);
    // The record's own key lacks the ":" that ends the loop's prefix. That ending keeps book 1
    // from also matching the keys of book 12, so this key needs its own erase.
    dict.erase(SharedStateRepository::novel_key(id));
    // Here the id comes last, so the prefix search above does not find this key.
    dict.erase("macro_plan_progress:" + id);
  } catch (const std::exception& error) {
    VLOG_WARN(forget_book_log(), "清除小说共享运行态失败 novel={}: {}", id, error.what());
  }
  try {
    streaming_bus().clear(id);
  } catch (const std::exception& error) {
    VLOG_WARN(forget_book_log(), "清除小说流式消息失败 novel={}: {}", id, error.what());
  }
}

}  // namespace vellumor::runtime
