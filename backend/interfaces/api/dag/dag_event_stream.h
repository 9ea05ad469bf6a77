#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "interfaces/api/streaming/sse_writer.h"

namespace vellumor::application::chapter_craft::dag {
class NovelGraphStore;
}
namespace vellumor::application::chapter_craft::projection {
class DagEventHub;
}

// The graph event stream of one novel: "connected", then per pass the queued
// events by their type and a "node_status_change" frame per node whose
// projected state changed since the last pass, and a "heartbeat" after 30
// idle passes. Ends when the client goes or a write fails; its queue leaves
// the hub then.
namespace vellumor::interfaces {

struct DagStreamOptions {
  std::chrono::milliseconds event_wait{1000};  // longest wait for a queued event per pass
  int heartbeat_idle_passes = 30;              // idle passes per heartbeat
  // Called after each pass with its number (from 1); tests steer with it.
  std::function<void(int pass)> after_pass;
};

// The autopilot's state the graph projects its nodes from: the live record,
// else (no record, as after a restart) the status the cockpit and the
// circuit breaker read, so that the graph's breaker node and the dashboard's
// breaker card never tell two states of one book.
nlohmann::ordered_json dag_projection_record(const std::string& novel_id);

void run_dag_event_stream(streaming::SseWriter& out, const std::string& novel_id,
                          application::chapter_craft::dag::NovelGraphStore& graphs,
                          application::chapter_craft::projection::DagEventHub& hub,
                          const DagStreamOptions& options = {});

}  // namespace vellumor::interfaces
