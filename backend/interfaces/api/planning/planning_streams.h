#pragma once

#include <optional>
#include <string>

namespace vellumor::interfaces::streaming {
class SseWriter;
}

// The producers of the three planning event streams. None answers an error
// status: a failure is one "error" frame (the watch: one "terminal" frame)
// and the end of the stream. A stream for a plan already running follows
// that run; a plan runs on the process's task pool and is cancelled (its
// model call ends) once every stream following it has gone.
namespace vellumor::interfaces {

// Free macro planning of the book on a task of its own: "status" start,
// "chunk" pieces of the model's text and "generating" statuses every 0.4 s,
// then a "streaming" status with `total_nodes`, paced "node" frames depth
// first, and "done" {structure, quality_metrics, generation_time}. The
// result record is left alone.
void stream_macro_plan(streaming::SseWriter& out, const std::string& novel_id);

// Follows the book's macro progress record (whichever process plans) every
// 0.32 s without starting anything: changed statuses, new model text, the
// preview's nodes not yet sent, a "heartbeat" every 10th cycle; "done" after
// a completed plan, and "terminal" {status, message} at the end (also once
// the writer's lifetime runs out, status "timeout").
void watch_macro_plan_progress(streaming::SseWriter& out, const std::string& novel_id);

// Plans the act's chapters on a task of its own: "status" start, "chunk"
// pieces of the model's text and a "generating" status every 0.4 s, then a
// "streaming" status, one paced "chapter" frame per row and "done". An act
// of another book than `named_book` (when given) is answered as missing.
void stream_act_chapters(streaming::SseWriter& out, const std::string& act_id,
                         std::optional<int> chapter_count,
                         const std::optional<std::string>& named_book = std::nullopt);

}  // namespace vellumor::interfaces
