#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/runtime/runtime_json.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"

namespace vellumor::runtime {

class BoundedStreamQueue;

inline constexpr std::size_t MAX_QUEUE_SIZE = 10000;
inline constexpr std::size_t MAX_BATCH_CHUNKS = 200;
// Increments and audit events each book keeps for its watchers.
inline constexpr std::size_t kBookRingCapacity = 1000;

// The two kinds of message that travel through the stream queue. Each has its
// own policy when the queue is full: prose drops the new message, an audit
// event evicts up to 10 of the oldest messages.
enum class StreamKind { kProse, kAuditEvent };
std::string_view to_text(StreamKind kind);
std::optional<StreamKind> stream_kind_from_text(std::string_view text);

// Where the worker's bus sends what it publishes: the channel to the backend,
// whose bus queues it under the same policies.
class StreamRelay {
 public:
  virtual ~StreamRelay() = default;
  // False when the message could not be handed over.
  virtual bool relay(StreamKind kind, const Json& message) = 0;
};

// Where stop and start signals go: in the backend, the worker's control lane;
// in the worker, local delivery. Returns false when the signal was not sent.
using ControlRoute = std::function<bool(const ControlSignal&)>;

// Backend, before the worker starts: creates the stream queue once (later
// calls return the same queue) and logs its creation.
BoundedStreamQueue& init_streaming_bus();
// Worker, at start: sends this process's stream messages through `relay`.
void inject_stream_queue(std::shared_ptr<StreamRelay> relay);
// The backend's stream queue, or null (worker; auto-daemon switched off).
BoundedStreamQueue* get_stream_queue();
// Installs the route of stop and start signals; an empty route removes it.
void set_control_route(ControlRoute route);
// Drops the queue, relay and route of this process.
void reset_streaming_bus_for_test();

// What a batch reader found for one novel.
struct ChunkBatch {
  std::vector<std::string> deltas;     // prose chunks in queue order
  std::optional<std::string> content;  // the last whole-chapter snapshot, if any
  Json audit_events = Json::array();   // {event_type, data, timestamp} (events batch only)
};

// One pushed message as every watcher of its book sees it: made once per push
// and shared, never copied per watcher.
struct BookMessage {
  std::uint64_t seq = 0;  // grows by one per push in this process
  StreamKind kind = StreamKind::kProse;
  std::string chunk;                   // prose increment (may be empty)
  std::optional<std::string> content;  // whole-chapter snapshot
  std::string event_type;              // audit events
  Json data = Json::object();          // audit events
  double timestamp = 0;                // when it was published (epoch seconds; 0: unknown)
  // Audit events: their number in the autopilot log's sequence, drawn when
  // they reach this process, so that a log watcher resuming after a number
  // skips the events it was shown (0 for prose).
  std::int64_t log_seq = 0;
};
using BookMessagePtr = std::shared_ptr<const BookMessage>;

// What one watcher's cursor found: the book's messages after it, oldest first.
// A watcher that fell behind the ring (or opened mid-chapter) gets the latest
// snapshot first and only what came after it; `skipped` says so.
struct BookRead {
  std::vector<BookMessagePtr> messages;
  std::uint64_t cursor = 0;  // pass it to the next read
  bool skipped = false;
};

// The message channel for everything that is not stored state: prose chunks
// and chapter snapshots and audit events (worker → backend, through the stream
// queue), and per-novel stop and start signals (backend → worker, on the
// control lane). Readers take only their novel's messages; other novels'
// messages keep their places.
//
// Thread safety: any thread.
class StreamingBus {
 public:
  // `verbose` nullopt: VELLUMOR_VERBOSE_STREAMING decides.
  explicit StreamingBus(std::optional<bool> verbose = std::nullopt);

  void publish(std::string_view novel_id, std::string_view chunk = "",
               std::optional<std::string_view> content = std::nullopt);
  void publish_audit_event(std::string_view novel_id, std::string_view event_type,
                           std::optional<Json> data = std::nullopt);
  void publish_stop_signal(std::string_view novel_id);
  void publish_start_signal(std::string_view novel_id);
  void publish_forget_signal(std::string_view novel_id);

  // Signals that reached this process for `novel_id` (any when nullopt), at
  // most 50, as ids in the order met. Their flags were applied on arrival.
  std::vector<std::string> consume_control_signals(
      std::optional<std::string_view> novel_id = std::nullopt);
  std::vector<std::string> consume_stop_signals(
      std::optional<std::string_view> novel_id = std::nullopt) {
    return consume_control_signals(novel_id);
  }

  // Looks at up to `batch_size` (0: 200) of the oldest messages and takes the
  // novel's. The events batch also answers the novel's audit events; the
  // prose batch consumes them without answering them.
  ChunkBatch get_chunks_batch(std::string_view novel_id, std::size_t batch_size = 0);
  ChunkBatch get_chunks_and_events_batch(std::string_view novel_id, std::size_t batch_size = 0);
  // A prose batch of one message: its snapshot when non-empty, else its chunk.
  std::optional<std::string> get_chunk(std::string_view novel_id);

  // Watchers: every reader of a book sees every message of it, each from its
  // own cursor. A new cursor starts at the book's latest snapshot (so a page
  // opened mid-chapter shows the text so far), else at what comes next.
  std::uint64_t open_book_cursor(std::string_view novel_id);
  // At most `limit` messages after `cursor`; the messages the backend's queue
  // still holds for the book are dropped from it, since watchers had them.
  BookRead read_book(std::string_view novel_id, std::uint64_t cursor,
                     std::size_t limit = MAX_BATCH_CHUNKS);
  // The audit events the book's buffer holds now, oldest first; takes nothing
  // off the queue.
  std::vector<BookMessagePtr> held_audit_events(std::string_view novel_id);
  // Messages the book's buffer holds now (snapshot included) (tests, benches).
  std::size_t book_buffer_size(std::string_view novel_id);

  // Removes the novel's messages among the oldest 1000 and its watchers' buffer.
  void clear(std::string_view novel_id);
  std::size_t get_queue_size();
  void update_beat(std::string_view novel_id, long long beat_index, long long word_count);
  void reset_chapter(std::string_view novel_id, long long chapter_number);

  // Backend: queues a message that the worker published.
  void accept_relayed(StreamKind kind, Json message);

  bool verbose() const { return verbose_; }

 private:
  ChunkBatch read_batch(std::string_view novel_id, std::size_t batch_size, bool with_events);
  // Backend: adds the message to its book's buffer for the watchers.
  void fan_out(StreamKind kind, const Json& message);
  // Queues locally (backend) or relays (worker). True when handed on.
  bool offer(StreamKind kind, Json message);

  const bool verbose_;
};

// The process-wide bus.
StreamingBus& streaming_bus();

}  // namespace vellumor::runtime
