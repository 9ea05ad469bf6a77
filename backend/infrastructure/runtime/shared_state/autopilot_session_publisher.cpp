/*
 * Merges members into one novel's live record and reads that record back, turning a std::exception
 * from the shared state into a false or empty answer with a log line. AutopilotSessionPublisher
 * passes its members to its own writer when it has one, and otherwise to the shared-state function
 * here.
 */
#include "infrastructure/runtime/shared_state/autopilot_session_publisher.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"

namespace vellumor::runtime {
namespace {

auto& autopilot_session_publisher_log() {
  static auto logger = logging::get_logger("runtime.autopilot_session_publisher");
  return logger;
}

}  // namespace

bool write_autopilot_shared_state(const std::string& novel_id, const Json& members) {
  // A merge needs named members, so an array or a null value is refused, as is an empty id;
  // neither is logged.
  if (novel_id.empty() || !members.is_object()) return false;
  // update_shared_novel_state catches its own failures; this guard keeps the
  // promise for a dictionary that throws something else.
  try {
    return update_shared_novel_state(novel_id, members);
  } catch (const std::exception& error) {
    VLOG_WARN(autopilot_session_publisher_log(), "[{}] 自动驾驶共享状态写入失败: {}", novel_id,
              error.what());
    return false;
  }
}

Json read_autopilot_shared_state(const std::string& novel_id) {
  if (novel_id.empty()) return Json::object();
  try {
    Json record = get_shared_novel_state(novel_id);
    // Callers get an object in each case and can look up members without checking the type. They
    // cannot tell a missing record from a failed read.
    return record.is_object() ? record : Json::object();
  } catch (const std::exception& error) {
    VLOG_DEBUG(autopilot_session_publisher_log(), "[{}] 自动驾驶共享状态读取失败: {}", novel_id,
               error.what());
    return Json::object();
  }
}

bool AutopilotSessionPublisher::publish(const std::string& novel_id, const Json& members) const {
  try {
    // A writer given by the caller receives the arguments unchecked; the tests for an empty id and
    // a non-object apply only on the other path.
    return writer_ ? writer_(novel_id, members) : write_autopilot_shared_state(novel_id, members);
  } catch (const std::exception& error) {
    VLOG_WARN(autopilot_session_publisher_log(), "[{}] 自动驾驶会话状态发布失败: {}", novel_id,
              error.what());
    return false;
  }
}

}  // namespace vellumor::runtime
