/*
 * Streams a novel's graph activity as server-sent events. The stream subscribes a queue to the
 * hub, then loops: it waits for one queued event, projects the node states afresh, sends the
 * differences from the previous projection and adds a heartbeat after a quiet stretch. The
 * projection joins the stored graph with the autopilot record chosen by dag_projection_record. A
 * failed write ends the loop, and the queue is unsubscribed after it.
 */
#include "interfaces/api/dag/dag_event_stream.h"

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/novel_graph_store.h"
#include "application/chapter_craft/narrative_projection/dag_event_hub.h"
#include "application/chapter_craft/narrative_projection/node_projection.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/query/query_service.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"

namespace vellumor::interfaces {
namespace {

namespace projection = application::chapter_craft::projection;

const auto& dag_stream_log() {
  static const auto log = logging::get_logger("interfaces.api.dag.events");
  return log;
}

// Reads the graph and the autopilot record anew on each call, so an edit to the graph shows up in
// the next pass without a queued event.
projection::ProjectionResult project_now(const std::string& novel_id,
                                         application::chapter_craft::dag::NovelGraphStore& graphs) {
  const auto snapshot = projection::snapshot_from_shared(novel_id, dag_projection_record(novel_id));
  return projection::project_node_states(graphs.node_states(novel_id), snapshot);
}

// Every pass, until the client goes or a write fails.
void stream_passes(streaming::SseWriter& out, const std::string& novel_id,
                   application::chapter_craft::dag::NovelGraphStore& graphs,
                   projection::DagEventQueue& queue, const DagStreamOptions& options) {
  if (!out.event("connected", nlohmann::ordered_json{{"novel_id", novel_id},
                                                     {"timestamp", timestamps::epoch_seconds()}})) {
    return;
  }
  // Empty until the first pass has run. That pass only sets the baseline and sends no
  // node_status_change frames, because there is nothing to compare with.
  std::optional<projection::ProjectionResult> remembered;
  int idle_passes = 0;
  for (int pass = 1; out.open() && !out.expired(); ++pass) {
    // Takes at most one event per pass and waits up to `event_wait` for it, which also sets the
    // pace of the loop when the queue is empty.
    if (auto event = queue.take(options.event_wait)) {
      idle_passes = 0;
      const auto type = event->find("type");
      // An event without a text `type` goes out as "message", the default event name in the SSE
      // format.
      const std::string name =
          type != event->end() && type->is_string() ? type->get<std::string>() : "message";
      if (!out.event(name, *event)) return;
    } else {
      ++idle_passes;
    }
    auto projected = project_now(novel_id, graphs);
    if (remembered) {
      for (const auto& change :
           projection::node_states_to_sse_events(novel_id, *remembered, projected)) {
        if (!out.event("node_status_change", change)) return;
      }
    }
    remembered = std::move(projected);
    // With the defaults, 30 empty waits of 1000 ms give a heartbeat after roughly 30 seconds.
    // Queued events reset the count; node changes found by the projection do not.
    if (idle_passes >= options.heartbeat_idle_passes) {
      if (!out.event("heartbeat",
                     nlohmann::ordered_json{{"timestamp", timestamps::epoch_seconds()}}))
        return;
      idle_passes = 0;
    }
    if (options.after_pass) options.after_pass(pass);
  }
}

}  // namespace

nlohmann::ordered_json dag_projection_record(const std::string& novel_id) {
  nlohmann::ordered_json record = runtime::get_shared_novel_state(novel_id);
  // The presence of `autopilot_status` marks a usable live record; one without it is passed over
  // in favour of the stored status.
  if (record.is_object() && record.contains("autopilot_status")) return record;
  try {
    if (auto status = runtime::get_query_service()->get_novel_status_dict(novel_id)) return *status;
  } catch (const std::exception& error) {
    VLOG_WARN(dag_stream_log(), "读取小说状态失败，节点按未运行显示: {}, {}", novel_id,
              text::error_text(error));
  }
  // Reached when the status lookup finds nothing or throws: the incomplete live record is better
  // than ending the stream or the status request.
  return record;
}

void run_dag_event_stream(streaming::SseWriter& out, const std::string& novel_id,
                          application::chapter_craft::dag::NovelGraphStore& graphs,
                          projection::DagEventHub& hub, const DagStreamOptions& options) {
  const auto queue = hub.subscribe(novel_id);
  try {
    stream_passes(out, novel_id, graphs, *queue, options);
  } catch (const std::exception& failure) {
    // The exception stops here so that control still reaches the unsubscribe below.
    VLOG_WARN(dag_stream_log(), "[{}] DAG 事件流中断: {}", novel_id, text::error_text(failure));
  }
  hub.unsubscribe(novel_id, queue);
}

}  // namespace vellumor::interfaces
