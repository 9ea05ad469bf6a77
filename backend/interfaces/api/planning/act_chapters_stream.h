#pragma once

#include <optional>
#include <string>

namespace vellumor::http {
class EventSink;
}

namespace vellumor::interfaces {

// Plans the act's chapters on a task of its own and streams its progress:
// "status" start, "chunk" pieces of the model's text and a "generating"
// status every 0.4 s, then a "streaming" status, one paced "chapter" frame
// per row and "done". Every failure, an unknown act included, is one "error"
// frame that ends the stream. A client that leaves stops the frames, not the
// planning: the producer still waits for its task, so nothing outlives the
// server.
void stream_act_chapters(http::EventSink& sink, const std::string& act_id, std::optional<int> chapter_count);

}  // namespace vellumor::interfaces
