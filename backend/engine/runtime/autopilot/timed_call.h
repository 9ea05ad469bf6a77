#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::engine::autopilot {

class DaemonHost;

// How one guarded call ended.
enum class TimedCallEnd { kCompleted, kStopped, kTimedOut, kFailed };

// Runs `call` on the calling thread with a deadline of `timeout_seconds` and
// the novel's stop flag in the cancel token its model calls observe: a
// time-out or a stop ends the transfer, and the watcher that raises the stop
// is joined before this returns, so no thread outlives the call. Never
// throws: a stop seen during the call, a time-out and any error answer
// `fallback`; only a time-out leaves `_last_timeout_label` and
// `_last_timeout_at` in the novel's record (through `host` when given).
// `ended` (optional) receives how the call ended.
nlohmann::ordered_json call_with_timeout(DaemonHost* host, const std::string& novel_id,
                                         const std::string& label, double timeout_seconds,
                                         const nlohmann::ordered_json& fallback,
                                         const std::function<nlohmann::ordered_json()>& call,
                                         TimedCallEnd* ended = nullptr);

// Runs `call` on the calling thread with the novel's stop flag in the cancel
// token its model calls observe, so a stop ends a model call in flight within
// about a second instead of when the model finishes; the watcher is joined
// before this returns. The call's result and errors pass through.
void run_with_stop_watch(const std::string& novel_id, const std::function<void()>& call);

}  // namespace vellumor::engine::autopilot
