/*
 * Carries a planning run from start to answer as stream frames. A producer calls start_task, polls
 * the future with follow_task while it sends progress, then collects the result through
 * task_answer. Failures at either end are turned into an "error" frame here, so a null follower or
 * a missing answer means the client has already been told.
 */
#include "interfaces/api/planning/planning_stream_support.h"

#include "application/ai/model_failure.h"
#include "application/planning/continuous_planning_service.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/storage_full_answer.h"

namespace vellumor::interfaces::planning_streams {

std::unique_ptr<PlanningFollower> start_task(streaming::SseWriter& out, PlanningRunSpec spec) {
  try {
    return follow_planning_run(std::move(spec));
  } catch (const std::exception& error) {
    send_error(out, storage_failure_message(error).value_or(vellumor::text::error_text(error)));
    return nullptr;
  }
}

bool follow_task(streaming::SseWriter& out, std::shared_future<Json>& task,
                 streaming::Clock::duration interval, const std::function<bool()>& on_cycle) {
  // A closed writer is tested before `on_cycle`, so no progress is built for a client that has
  // left.
  while (task.wait_for(interval) != std::future_status::ready) {
    if (!out.open() || !on_cycle()) return false;
  }
  // The client may have gone during the last wait, which the loop body did not see.
  return out.open();
}

std::optional<Json> task_answer(streaming::SseWriter& out, std::shared_future<Json>& task,
                                std::string_view subject) {
  try {
    return task.get();
  } catch (const application::PlanningCancelled&) {
    send_cancelled(out);
  } catch (const std::future_error&) {
    // The pool dropped the task unrun: it is shutting down.
    send_cancelled(out);
  } catch (const std::exception& error) {
    VLOG_WARN(logging::get_logger("api.planning"), "{} failed: {}", subject,
              vellumor::text::error_text(error));
    // Storage failures are matched first and go out without the "生成失败：" prefix.
    if (auto storage = storage_failure_message(error)) {
      send_error(out, *storage);
    } else if (const auto failure = application::classify_model_failure(error)) {
      // The model failed: its kind in the author's words, never the provider's body.
      send_error(out, "生成失败：" + failure->message);
    } else {
      send_error(out, std::string("生成失败：") + vellumor::text::error_text(error));
    }
  }
  return std::nullopt;
}

bool send_new_tail(streaming::SseWriter& out, const std::string& text, std::size_t& sent) {
  if (text.size() <= sent) return true;
  const std::string tail = text.substr(sent);
  // `sent` is a byte offset: at 5 with 8 bytes of text, the last 3 go out and it becomes 8. It
  // moves before the write, so a failed write is not repeated.
  sent = text.size();
  return out.event("chunk", Json{{"text", tail}});
}

bool send_error(streaming::SseWriter& out, const std::string& message) {
  return out.event("error", Json{{"message", message}});
}

bool send_cancelled(streaming::SseWriter& out) {
  return out.closing_event("error", Json{{"message", application::PlanningCancelled().what()}});
}

}  // namespace vellumor::interfaces::planning_streams
