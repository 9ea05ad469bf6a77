/*
 * Turns a book's stored macro planning progress into server-sent frames for a client that watches
 * without starting a run. watch_macro_plan_progress waits a fixed interval and calls cycle until
 * the run ends, the client is gone or the stream expires. Each cycle rereads the whole record and
 * sends only what is new, using the last status, the text position and the node count kept in the
 * watch object. One watch object therefore serves one client from start to end.
 */
#include <chrono>
#include <vector>

#include "application/planning/macro_plan_progress.h"
#include "common/text/code_points.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/planning/macro_progress_watch.h"
#include "interfaces/api/planning/planning_stream_support.h"
#include "interfaces/api/planning/planning_streams.h"

namespace vellumor::interfaces {

namespace {

using namespace std::chrono_literals;
using planning_streams::Json;

constexpr auto kCycle = 320ms;
constexpr auto kNodePause = 28ms;
// Counted in cycles, not time: ten cycles of 320 ms make a heartbeat about every 3.2 s, later when
// node pauses stretch a cycle.
constexpr int kHeartbeatEvery = 10;
constexpr std::size_t kLoggedMessageChars = 160;

auto macro_progress_watch_log() { return logging::get_logger("api.planning"); }

// Strings are returned bare, because dump() would put quotes around them. Null becomes empty, and
// a number such as 7 becomes "7".
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

std::string field_text(const Json& node, const char* key) {
  const auto it = node.find(key);
  return it == node.end() ? std::string() : as_text(*it);
}

// A part's or volume's description falls back on its theme.
std::string container_description(const Json& node) {
  std::string text = field_text(node, "description");
  return text.empty() ? field_text(node, "theme") : text;
}

// The order of nodes is what the sending cursor counts in; the three totals serve only the
// completion log line.
struct Flattened {
  std::vector<Json> nodes;
  int parts = 0;
  int volumes = 0;
  int acts = 0;
};

// Points into the given node without copying, so the result is valid only while that node lives.
// Null stands for a missing key or a value that is no list.
const Json* list_of(const Json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_array() ? &*it : nullptr;
}

// The preview depth first as node frames; entries that are not objects are
// skipped, indexes stay their positions.
Flattened flatten(const Json& parts) {
  Flattened flat;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Json& part = parts[p];
    // Skipping leaves p as it is: in [object, 5, object] the parts are sent with part_index 0 and
    // 2, while the total counts 2.
    if (!part.is_object()) continue;
    ++flat.parts;
    flat.nodes.push_back(Json{{"type", "part"},
                              {"part_index", p},
                              {"title", field_text(part, "title")},
                              {"description", container_description(part)}});
    const Json* volumes = list_of(part, "volumes");
    if (!volumes) continue;
    for (std::size_t v = 0; v < volumes->size(); ++v) {
      const Json& volume = (*volumes)[v];
      if (!volume.is_object()) continue;
      ++flat.volumes;
      flat.nodes.push_back(Json{{"type", "volume"},
                                {"part_index", p},
                                {"volume_index", v},
                                {"title", field_text(volume, "title")},
                                {"description", container_description(volume)}});
      const Json* acts = list_of(volume, "acts");
      if (!acts) continue;
      for (std::size_t a = 0; a < acts->size(); ++a) {
        const Json& act = (*acts)[a];
        if (!act.is_object()) continue;
        ++flat.acts;
        flat.nodes.push_back(Json{{"type", "act"},
                                  {"part_index", p},
                                  {"volume_index", v},
                                  {"act_index", a},
                                  {"title", field_text(act, "title")},
                                  {"description", field_text(act, "description")}});
      }
    }
  }
  return flat;
}

// Measured in code points, so multi-byte text is not cut inside a character. A message of 160
// stays whole; one of 161 keeps its first 160 and gains an ellipsis.
std::string logged_message(const std::string& message) {
  if (text::code_point_length(message) <= kLoggedMessageChars) return message;
  return text::head(message, kLoggedMessageChars) + "…";
}

}  // namespace

MacroProgressWatch::MacroProgressWatch(std::string novel_id) : novel_id_(std::move(novel_id)) {}

// True asks for another cycle. False ends the watch, both when a frame could not be sent and after
// a finished run has had its last frame.
bool MacroProgressWatch::cycle(streaming::SseWriter& out) {
  const Json progress = application::get_macro_plan_progress(novel_id_);
  const std::string status = progress.contains("status") ? field_text(progress, "status") : "idle";
  const std::string message = field_text(progress, "message");
  const bool idle = status == "idle";

  // first_ makes sure that a new client gets a status at once, even if nothing has changed. A
  // change of percent alone sends no frame.
  if (first_ || status != last_status_ || message != last_message_) {
    first_ = false;
    last_status_ = status;
    last_message_ = message;
    // An idle book has the phase "watch" while its status stays "idle", and an empty message is
    // then replaced by a waiting text.
    if (!out.event("status",
                   Json{{"phase", idle ? "watch" : status},
                        {"status", status},
                        {"message",
                         message.empty() && idle ? "已连接宏观规划输出流，等待模型生成…" : message},
                        {"current", progress.value("current", Json(0))},
                        {"total", progress.value("total", Json(0))},
                        {"percent", progress.value("percent", Json(0))}})) {
      return false;
    }
  }

  const auto model_text = progress.find("llm_stream_text");
  const std::size_t before = text_sent_;
  if (model_text != progress.end() && model_text->is_string() &&
      !planning_streams::send_new_tail(out, model_text->get_ref<const std::string&>(),
                                       text_sent_)) {
    return false;
  }
  // Counts the cycles in which the text position moved, not the frames that were sent.
  if (text_sent_ != before) ++chunks_;

  Flattened flat;
  const auto preview = progress.find("preview_parts");
  if (preview != progress.end() && preview->is_array() && !preview->empty())
    flat = flatten(*preview);
  // The preview is flattened afresh each cycle and nodes_sent_ skips what the client has. With 3
  // sent and 5 now present, indexes 3 and 4 go out. This relies on new nodes appearing after the
  // old ones in depth-first order.
  for (; nodes_sent_ < flat.nodes.size(); ++nodes_sent_) {
    if (!out.event("node", flat.nodes[nodes_sent_]) || !out.pause(kNodePause)) return false;
  }

  // The counter rises before the test, so the first heartbeat carries tick 10.
  if (++cycles_ % kHeartbeatEvery == 0 && !out.event("heartbeat", Json{{"tick", cycles_}}))
    return false;

  if (status != "completed" && status != "failed") return true;
  if (status == "completed") {
    VLOG_INFO(macro_progress_watch_log(),
              "[MacroSSEWatch] novel={} completed → emitting nodes parts={} volumes={} acts={} "
              "sse_chunks={}",
              novel_id_, flat.parts, flat.volumes, flat.acts, chunks_);
    // Reached after the remaining nodes have been sent. A completed run ends with "streaming",
    // "done" and "terminal"; a failed one goes straight to "terminal".
    if (!out.event("status", Json{{"phase", "streaming"},
                                  {"status", status},
                                  {"message", "正在呈现叙事骨架…"},
                                  {"current", progress.value("current", Json(0))},
                                  {"total", progress.value("total", Json(0))},
                                  {"percent", progress.value("percent", Json(0))}}) ||
        !out.event("done", Json{{"success", true}})) {
      return false;
    }
  }
  VLOG_INFO(macro_progress_watch_log(), "[MacroSSEWatch] novel={} terminal status={} message={}",
            novel_id_, status, logged_message(message));
  // The send result is not looked at, because the watch ends here either way.
  out.event("terminal", Json{{"status", status}, {"message", message}});
  return false;
}

void watch_macro_plan_progress(streaming::SseWriter& out, const std::string& novel_id) {
  VLOG_INFO(macro_progress_watch_log(),
            "[MacroSSEWatch] novel={} client subscribed macro/progress/stream", novel_id);
  MacroProgressWatch watch(novel_id);
  while (true) {
    // Expiry is tested before each wait. It ends only this client's view: the watch reads the
    // record and does not touch the run.
    if (out.expired()) {
      VLOG_WARN(macro_progress_watch_log(), "[MacroSSEWatch] novel={} stream timeout after {:.0f}s",
                novel_id, out.elapsed_seconds());
      out.event("terminal", Json{{"status", "timeout"}, {"message", "宏观规划观摩流超时"}});
      return;
    }
    // The pause comes first, so even the opening status arrives one interval after the client
    // connects.
    if (!out.pause(kCycle) || !watch.cycle(out)) return;
  }
}

}  // namespace vellumor::interfaces
