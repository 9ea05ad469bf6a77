#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "interfaces/api/planning/planning_task.h"
#include "interfaces/api/streaming/sse_writer.h"

// What the planning streams share: following a planning task, turning its
// end into frames, and sending only the new tail of a growing text.
namespace vellumor::interfaces::planning_streams {

using Json = nlohmann::ordered_json;

// Follows the subject's running plan or starts `spec`; a refusal is sent as
// its "error" frame and gives null.
std::unique_ptr<PlanningFollower> start_task(streaming::SseWriter& out, PlanningRunSpec spec);

// How often a planning stream looks at its task between progress frames.
constexpr streaming::Clock::duration kTaskPollInterval = std::chrono::milliseconds(400);

// Waits for `task` in steps of `interval`, calling `on_cycle` after each step
// that did not see it finish. False when the stream can no longer be written
// (the client left: dropping the follower lets go of the run) or `on_cycle`
// said so.
bool follow_task(streaming::SseWriter& out, std::shared_future<Json>& task,
                 streaming::Clock::duration interval, const std::function<bool()>& on_cycle);

// The finished task's answer; on a failure sends its one "error" frame
// ("规划已取消", or "生成失败：" and the error's text) and gives nullopt.
std::optional<Json> task_answer(streaming::SseWriter& out, std::shared_future<Json>& task,
                                std::string_view subject);

// Sends the part of `text` past `sent` as "chunk" {text}, if any.
bool send_new_tail(streaming::SseWriter& out, const std::string& text, std::size_t& sent);

bool send_error(streaming::SseWriter& out, const std::string& message);

// The "error" frame "规划已取消" as the stream's closing frame, so it still
// reaches the client while the server stops (which cancels every plan).
bool send_cancelled(streaming::SseWriter& out);

}  // namespace vellumor::interfaces::planning_streams
