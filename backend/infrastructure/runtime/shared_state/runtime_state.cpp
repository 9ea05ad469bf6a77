/*
 * Holds one dictionary pointer per process behind a mutex and offers merge and read helpers for a
 * novel's entry. The helpers fetch the pointer anew on each call, so they follow a later install.
 * They turn exceptions into a warning and a plain result, which lets callers go on without the
 * dictionary.
 */
#include "infrastructure/runtime/shared_state/runtime_state.h"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace vellumor::runtime {

namespace {

std::mutex& slot_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<SharedDict>& slot() {
  static std::shared_ptr<SharedDict> dict;  // Guarded by slot_mu().
  return dict;
}

std::string novel_key(std::string_view novel_id) { return "novel:" + std::string(novel_id); }

}  // namespace

std::shared_ptr<SharedDict> get_shared_state() {
  // Held across both the check and the creation, so two first callers share one dictionary.
  std::lock_guard lock(slot_mu());
  if (!slot()) {
    slot() = std::make_shared<LocalSharedDict>();
    VLOG_INFO(logging::get_logger("interfaces.runtime_state"),
              "Startup: multiprocessing shared state initialized");
  }
  return slot();
}

void install_shared_state(std::shared_ptr<SharedDict> dict) {
  std::lock_guard lock(slot_mu());
  // Whoever already holds the earlier dictionary keeps it alive and goes on using it; only later
  // get_shared_state() calls see the new one.
  slot() = std::move(dict);
}

bool update_shared_novel_state(std::string_view novel_id, const Json& fields) {
  MergeOptions options;
  options.create_if_missing = true;
  options.stamp_novel_id = std::string(novel_id);
  options.stamp_updated_at = true;
  try {
    // Also false when the stored entry is not a map, since merge() refuses to write into it.
    return get_shared_state()->merge(novel_key(novel_id), fields, options);
  } catch (const std::exception& error) {
    VLOG_WARN(logging::get_logger("interfaces.runtime_state"), "更新共享小说状态失败: {}",
              error.what());
    return false;
  }
}

Json get_shared_novel_state(std::string_view novel_id) {
  try {
    auto value = get_shared_state()->get(novel_key(novel_id));
    if (value && value->is_object()) return std::move(*value);
  } catch (const std::exception& error) {
    VLOG_WARN(logging::get_logger("interfaces.runtime_state"), "读取共享小说状态失败: {}",
              error.what());
  }
  return Json::object();
}

}  // namespace vellumor::runtime
