/*
 * Carries prose and audit messages from publishers to readers, and control signals along a
 * separate route. What the process has installed decides the path: with a stream queue, a message
 * goes into its book's watcher buffer and then into the queue; without one it goes to the injected
 * relay; with neither it is dropped. All StreamingBus objects share one BusState and themselves
 * hold only the verbose setting. Batch readers take messages off the queue, while read_book
 * follows a caller-held cursor through the book's ring and removes nothing from that ring.
 * init_streaming_bus or inject_stream_queue must therefore run before publishing starts.
 */
#include "infrastructure/runtime/streaming/streaming_bus.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/time/timestamps.h"
#include "infrastructure/config/environment_views.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/streaming/bounded_stream_queue.h"

namespace vellumor::runtime {

namespace {

// Evicting ten from a full queue of 10000 leaves 9990; with the new event it holds 9991, so nine
// more messages fit before the queue is full again.
constexpr std::size_t kAuditEvictCount = 10;
constexpr std::size_t kControlConsumeLimit = 50;
constexpr std::size_t kClearExamined = 1000;

auto streaming_bus_log() {
  static auto log = logging::get_logger("infrastructure.runtime.streaming_bus");
  return log;
}

// A book's messages for its watchers: the latest snapshot and a ring of the
// last kBookRingCapacity messages, both as shared immutable messages.
struct BookBuffer {
  // Holds its own reference, so the snapshot stays readable after the ring has dropped it.
  BookMessagePtr latest_snapshot;
  std::deque<BookMessagePtr> ring;
  // Stays 0 until the ring first overflows. Sequence numbers start at 1 and cursors are unsigned,
  // so until then no cursor counts as behind.
  std::uint64_t dropped_through = 0;  // seq of the last message pushed out of the ring
};

// The two mutexes are never held together, so there is no lock order to keep. Code that needs both
// parts releases one lock before taking the other.
struct BusState {
  std::mutex mu;
  std::mutex books_mu;
  std::map<std::string, BookBuffer, std::less<>> books;  // Guarded by books_mu.
  // One counter serves all books, so a single book's numbers have gaps: pushes for a, b, a give
  // book a the numbers 1 and 3. Only their order matters to cursors.
  std::uint64_t next_seq = 1;                            // Guarded by books_mu.
  std::unique_ptr<BoundedStreamQueue>
      queue;                           // Guarded by mu; never replaced once made (except in tests).
  std::shared_ptr<StreamRelay> relay;  // Guarded by mu.
  ControlRoute control_route;          // Guarded by mu.
};

BusState& state() {
  static BusState* instance =
      new BusState();  // outlives static teardown: worker threads may still publish
  return *instance;
}

// Hands out a copy of the pointer, so the relay runs without the lock and stays alive even if
// another one is injected meanwhile.
std::shared_ptr<StreamRelay> current_relay() {
  std::lock_guard lock(state().mu);
  return state().relay;
}

// Copied for the same reason: the route is called with no lock held, so it may itself use the bus.
ControlRoute current_route() {
  std::lock_guard lock(state().mu);
  return state().control_route;
}

// find returns end() on a JSON value that is not an object, so unreadable messages simply do not
// match here. Callers that want them removed test is_object() first.
bool has_novel(const Json& message, std::string_view novel_id) {
  auto it = message.find("novel_id");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == novel_id;
}

bool is_audit_event(const Json& message) {
  auto it = message.find("type");
  return it != message.end() && it->is_string() &&
         it->get_ref<const std::string&>() == "audit_event";
}

}  // namespace

std::string_view to_text(StreamKind kind) {
  return kind == StreamKind::kProse ? "prose" : "audit_event";
}

std::optional<StreamKind> stream_kind_from_text(std::string_view text) {
  if (text == "prose") return StreamKind::kProse;
  if (text == "audit_event") return StreamKind::kAuditEvent;
  return std::nullopt;
}

BoundedStreamQueue& init_streaming_bus() {
  BusState& bus = state();
  std::lock_guard lock(bus.mu);
  if (!bus.queue) {
    VLOG_INFO(streaming_bus_log(), "[StreamingBus] 初始化跨进程队列...");
    bus.queue = std::make_unique<BoundedStreamQueue>(MAX_QUEUE_SIZE);
    VLOG_INFO(streaming_bus_log(), "[StreamingBus] 队列初始化完成，maxsize={}", MAX_QUEUE_SIZE);
  }
  return *bus.queue;
}

void inject_stream_queue(std::shared_ptr<StreamRelay> relay) {
  {
    std::lock_guard lock(state().mu);
    state().relay = std::move(relay);
  }
  VLOG_INFO(streaming_bus_log(), "[StreamingBus] 子进程已注入队列");
}

// The caller uses the pointer after the lock is released. That relies on the queue living until
// the process ends once it is made.
BoundedStreamQueue* get_stream_queue() {
  std::lock_guard lock(state().mu);
  return state().queue.get();
}

void set_control_route(ControlRoute route) {
  std::lock_guard lock(state().mu);
  state().control_route = std::move(route);
}

// No other thread may be using the bus during this call, since it destroys the queue that
// get_stream_queue hands out as a plain pointer.
void reset_streaming_bus_for_test() {
  {
    std::lock_guard books_lock(state().books_mu);
    state().books.clear();  // sequence numbers keep growing, as in a live process
  }
  std::lock_guard lock(state().mu);
  state().queue.reset();
  state().relay.reset();
  state().control_route = nullptr;
}

StreamingBus::StreamingBus(std::optional<bool> verbose)
    : verbose_(verbose.value_or(config::StreamingEnvironmentSettings::from_env().verbose_chunks)) {}

bool StreamingBus::offer(StreamKind kind, Json message) {
  if (BoundedStreamQueue* queue = get_stream_queue()) {
    // Must come before put, which moves the message away. Watchers thus get the message whether or
    // not the queue has room.
    fan_out(kind, message);
    return queue->put(std::move(message), kind == StreamKind::kProse ? 0 : kAuditEvictCount).queued;
  }
  if (auto relay = current_relay()) return relay->relay(kind, message);
  return false;
}

void StreamingBus::accept_relayed(StreamKind kind, Json message) {
  BoundedStreamQueue* queue = get_stream_queue();
  if (queue == nullptr || !message.is_object()) return;
  // Watchers get it even when the queue is full: their buffer has its own bound.
  fan_out(kind, message);
  if (kind == StreamKind::kProse) {
    // Both are copied out for the warning below, because put has taken the message by then.
    std::string chunk = message.value("chunk", std::string());
    std::string novel_id = message.value("novel_id", std::string());
    if (!queue->put(std::move(message), 0).queued) {
      VLOG_WARN(streaming_bus_log(),
                "[StreamingBus] 队列满，丢弃本条 chunk（约 {} 字）novel={} qsize≈{}；请检查 SSE "
                "消费是否阻塞或增大 "
                "MAX_QUEUE_SIZE",
                text::code_point_length(chunk), novel_id, queue->size());
    }
    return;
  }
  // The result needs no check: ten evictions from a full queue of 10000 always make room for one
  // event.
  queue->put(std::move(message), kAuditEvictCount);
}

void StreamingBus::publish(std::string_view novel_id, std::string_view chunk,
                           std::optional<std::string_view> content) {
  // An empty string passed as content still counts as a snapshot and is sent; only a call with
  // neither text nor snapshot ends here.
  if (chunk.empty() && !content) return;
  Json message = Json::object();
  message["novel_id"] = std::string(novel_id);
  if (!chunk.empty()) message["chunk"] = std::string(chunk);
  if (content) message["content"] = std::string(*content);
  message["timestamp"] = timestamps::epoch_seconds();
  // A std::exception from queueing or relaying is logged and goes no further, so it does not reach
  // the publisher.
  try {
    if (get_stream_queue() != nullptr) {
      // Goes through accept_relayed instead of offer, so a chunk dropped by a full queue is logged
      // in the same way as one from the worker.
      accept_relayed(StreamKind::kProse, std::move(message));
    } else if (auto relay = current_relay()) {
      relay->relay(StreamKind::kProse, message);
    } else {
      return;
    }
  } catch (const std::exception& error) {
    VLOG_ERROR(streaming_bus_log(), "[StreamingBus] 发布消息失败: {}", error.what());
    return;
  }
  if (verbose_) {
    VLOG_DEBUG(streaming_bus_log(), "[StreamingBus] publish: {}, {} chars", novel_id,
               text::code_point_length(chunk));
  }
}

void StreamingBus::publish_audit_event(std::string_view novel_id, std::string_view event_type,
                                       std::optional<Json> data) {
  Json message = Json::object();
  message["novel_id"] = std::string(novel_id);
  message["type"] = "audit_event";
  message["event_type"] = std::string(event_type);
  // Missing and null data both become an empty object; any other value is sent unchanged.
  message["data"] = data && !data->is_null() ? std::move(*data) : Json::object();
  message["timestamp"] = timestamps::epoch_seconds();
  if (offer(StreamKind::kAuditEvent, std::move(message)) && verbose_) {
    VLOG_DEBUG(streaming_bus_log(), "[StreamingBus] publish_audit_event: {}, {}", novel_id,
               event_type);
  }
}

// Ends each failure in a log line: a missing route warns, while a false result or a std::exception
// logs an error. The caller gets no result either way.
void StreamingBus::publish_stop_signal(std::string_view novel_id) {
  ControlRoute route = current_route();
  if (!route) {
    VLOG_WARN(streaming_bus_log(), "[StreamingBus] 队列未初始化，无法发布停止信号");
    return;
  }
  try {
    if (route(ControlSignal{std::string(kStopSignal), std::string(novel_id)})) {
      VLOG_INFO(streaming_bus_log(), "[StreamingBus] 停止信号已发布: {}", novel_id);
    } else {
      VLOG_ERROR(streaming_bus_log(), "[StreamingBus] 发布停止信号失败: {}",
                 "worker channel closed");
    }
  } catch (const std::exception& error) {
    VLOG_ERROR(streaming_bus_log(), "[StreamingBus] 发布停止信号失败: {}", error.what());
  }
}

void StreamingBus::publish_start_signal(std::string_view novel_id) {
  ControlRoute route = current_route();
  if (!route) return;
  try {
    if (route(ControlSignal{std::string(kStartSignal), std::string(novel_id)})) {
      VLOG_INFO(streaming_bus_log(), "[StreamingBus] 启动信号已发布: {}", novel_id);
    }
  } catch (const std::exception&) {
    // A start nobody receives changes nothing: the worker reads the stored status.
  }
}

void StreamingBus::publish_forget_signal(std::string_view novel_id) {
  ControlRoute route = current_route();
  if (!route) return;
  try {
    if (route(ControlSignal{std::string(kForgetSignal), std::string(novel_id)})) {
      VLOG_INFO(streaming_bus_log(), "[StreamingBus] 删除信号已发布: {}", novel_id);
    } else {
      VLOG_WARN(streaming_bus_log(), "[StreamingBus] 发布删除信号失败: {}",
                "worker channel closed");
    }
  } catch (const std::exception& error) {
    VLOG_WARN(streaming_bus_log(), "[StreamingBus] 发布删除信号失败: {}", error.what());
  }
}

// The ids do not tell a stop from a start, as both kinds share the inbox; the novel's flag gives
// the current state. Forget signals never enter the inbox. Signals beyond the limit wait for the
// next call.
std::vector<std::string> StreamingBus::consume_control_signals(
    std::optional<std::string_view> novel_id) {
  std::vector<std::string> ids;
  for (auto& signal : take_control_signals(novel_id, kControlConsumeLimit))
    ids.push_back(std::move(signal.novel_id));
  return ids;
}

// Takes the novel's messages out of the queue's first batch_size entries and sorts them into
// deltas, snapshot and events. The size counts entries examined, whichever novel they belong to:
// with b, a, b, a queued and a size of 3, novel a gets its first message and b, b, a remain.
ChunkBatch StreamingBus::read_batch(std::string_view novel_id, std::size_t batch_size,
                                    bool with_events) {
  ChunkBatch batch;
  BoundedStreamQueue* queue = get_stream_queue();
  if (queue == nullptr) return batch;
  if (batch_size == 0) batch_size = MAX_BATCH_CHUNKS;
  auto taken = queue->take_matching(batch_size, [&](const Json& message) {
    // Anything that is not a map is unreadable and goes as well.
    return !message.is_object() || has_novel(message, novel_id);
  });
  for (auto& message : taken) {
    if (!message.is_object()) continue;
    // Checked before the prose fields. Without with_events the event is lost to later batch
    // readers, because it has already left the queue.
    if (is_audit_event(message)) {
      if (with_events) {
        Json event = Json::object();
        event["event_type"] = message.value("event_type", Json());
        auto data = message.find("data");
        event["data"] = data == message.end() || data->is_null() ? Json::object() : *data;
        event["timestamp"] = message.value("timestamp", Json());
        batch.audit_events.push_back(std::move(event));
      }
      continue;
    }
    if (auto content = message.find("content"); content != message.end() && content->is_string()) {
      // A later snapshot replaces an earlier one, while deltas are collected separately and never
      // reset. Chunk x, snapshot xy, chunk z give deltas x, z and content xy.
      batch.content = content->get<std::string>();
    }
    if (auto chunk = message.find("chunk"); chunk != message.end() && chunk->is_string() &&
                                            !chunk->get_ref<const std::string&>().empty()) {
      batch.deltas.push_back(chunk->get<std::string>());
    }
  }
  if (verbose_ && !with_events && (!batch.deltas.empty() || batch.content)) {
    VLOG_DEBUG(streaming_bus_log(), "[StreamingBus] get_chunks_batch: {}, {} deltas, snapshot={}",
               novel_id, batch.deltas.size(), batch.content ? "True" : "False");
  }
  return batch;
}

ChunkBatch StreamingBus::get_chunks_batch(std::string_view novel_id, std::size_t batch_size) {
  return read_batch(novel_id, batch_size, /*with_events=*/false);
}

ChunkBatch StreamingBus::get_chunks_and_events_batch(std::string_view novel_id,
                                                     std::size_t batch_size) {
  return read_batch(novel_id, batch_size, /*with_events=*/true);
}

// Examines only the oldest queued message, so it returns nullopt when that belongs to another
// novel, even if this novel has messages further back. An audit event of this novel is consumed
// and also gives nullopt. A message with both a snapshot and a chunk yields the non-empty snapshot
// alone.
std::optional<std::string> StreamingBus::get_chunk(std::string_view novel_id) {
  ChunkBatch batch = get_chunks_batch(novel_id, 1);
  if (batch.content && !batch.content->empty()) return batch.content;
  if (!batch.deltas.empty()) return batch.deltas.front();
  return std::nullopt;
}

// Cursors held by watchers stay usable. Sequence numbers keep growing across books, so whatever is
// pushed next lies after an old cursor, and the new buffer starts with dropped_through at 0 and
// reports no gap.
void StreamingBus::clear(std::string_view novel_id) {
  {
    std::lock_guard lock(state().books_mu);
    if (auto book = state().books.find(novel_id); book != state().books.end())
      state().books.erase(book);
  }
  BoundedStreamQueue* queue = get_stream_queue();
  if (queue == nullptr) return;
  auto removed = queue->take_matching(kClearExamined, [&](const Json& message) {
    return !message.is_object() || has_novel(message, novel_id);
  });
  if (verbose_ && !removed.empty()) {
    VLOG_DEBUG(streaming_bus_log(), "[StreamingBus] clear: {}, 清除 {} 条消息", novel_id,
               removed.size());
  }
}

void StreamingBus::fan_out(StreamKind kind, const Json& message) {
  auto novel = message.find("novel_id");
  if (novel == message.end() || !novel->is_string()) return;
  // Filled before the lock is taken, so copying long texts does not hold up readers of other
  // books.
  auto made = std::make_shared<BookMessage>();
  made->kind = kind;
  if (auto stamp = message.find("timestamp"); stamp != message.end() && stamp->is_number()) {
    made->timestamp = stamp->get<double>();
  }
  if (kind == StreamKind::kProse) {
    made->chunk = message.value("chunk", std::string());
    if (auto content = message.find("content"); content != message.end() && content->is_string()) {
      made->content = content->get<std::string>();
    }
  } else {
    made->event_type = message.value("event_type", std::string());
    auto data = message.find("data");
    if (data != message.end() && !data->is_null()) made->data = *data;
  }
  BusState& bus = state();
  std::lock_guard lock(bus.books_mu);
  // Drawn under the same lock as the push into the ring, which keeps each ring sorted by seq. The
  // binary searches in read_book depend on that.
  made->seq = bus.next_seq++;
  // Drawn under the books' lock, so the two numbers of the events agree in order.
  if (kind == StreamKind::kAuditEvent) made->log_seq = logging::allocate_seq();
  BookBuffer& book = bus.books[novel->get<std::string>()];
  // From here on the message is const and shared by the ring, the snapshot slot and the readers,
  // so nothing may change it after this line.
  BookMessagePtr shared = std::move(made);
  if (shared->content) book.latest_snapshot = shared;
  book.ring.push_back(std::move(shared));
  // With 1000 messages held, the next push drops the oldest and records its number, which is how
  // read_book recognises a cursor that missed something.
  while (book.ring.size() > kBookRingCapacity) {
    book.dropped_through = book.ring.front()->seq;
    book.ring.pop_front();
  }
}

// A cursor names the last message already seen, hence the minus one: a snapshot with number 42
// gives 41, and the first read begins with 42. If the ring has already dropped that snapshot, 41
// counts as behind and read_book puts it back in front. Without a snapshot the cursor is the last
// number given to any book, so only later pushes are seen.
std::uint64_t StreamingBus::open_book_cursor(std::string_view novel_id) {
  BusState& bus = state();
  std::lock_guard lock(bus.books_mu);
  auto book = bus.books.find(novel_id);
  if (book != bus.books.end() && book->second.latest_snapshot)
    return book->second.latest_snapshot->seq - 1;
  return bus.next_seq - 1;
}

BookRead StreamingBus::read_book(std::string_view novel_id, std::uint64_t cursor,
                                 std::size_t limit) {
  BookRead read;
  read.cursor = cursor;
  {
    BusState& bus = state();
    std::lock_guard lock(bus.books_mu);
    auto found = bus.books.find(novel_id);
    if (found != bus.books.end()) {
      const BookBuffer& book = found->second;
      // Finds the first message numbered above the cursor; a cursor at or past the newest one
      // gives end().
      auto from = std::upper_bound(
          book.ring.begin(), book.ring.end(), cursor,
          [](std::uint64_t seq, const BookMessagePtr& message) { return seq < message->seq; });
      // The ring moved past the cursor: what was lost is repaired by the
      // latest snapshot, so start there when it is newer than the cursor.
      const bool fell_behind = cursor < book.dropped_through;
      if (fell_behind) {
        read.skipped = true;
        // When the snapshot is not newer than the cursor, reading goes on from the oldest message
        // still in the ring.
        if (book.latest_snapshot && book.latest_snapshot->seq > cursor) {
          from = std::lower_bound(
              book.ring.begin(), book.ring.end(), book.latest_snapshot->seq,
              [](const BookMessagePtr& message, std::uint64_t seq) { return message->seq < seq; });
          // The snapshot has left the ring, so it is added by hand. If it is still there, the loop
          // below delivers it and adding it here would send it twice.
          if (from == book.ring.end() || (*from)->seq != book.latest_snapshot->seq) {
            read.messages.push_back(book.latest_snapshot);
          }
        }
      }
      for (; from != book.ring.end() && read.messages.size() < limit; ++from)
        read.messages.push_back(*from);
      // Advances only to the last message handed out, so those cut off by the limit come with the
      // next read. An empty read leaves the cursor as it was.
      if (!read.messages.empty()) read.cursor = read.messages.back()->seq;
    }
  }
  // Watchers had these; the queue's own readers are the single-reader path.
  if (BoundedStreamQueue* queue = get_stream_queue()) {
    // The result is discarded, and one read examines at most the oldest 200 queue entries. A batch
    // reader of the same book would miss what is removed here, so a book should be read in one way
    // or the other.
    queue->take_matching(MAX_BATCH_CHUNKS,
                         [&](const Json& message) { return has_novel(message, novel_id); });
  }
  return read;
}

// The returned pointers share ownership, so the events stay valid after the ring drops them or
// clear removes the book.
std::vector<BookMessagePtr> StreamingBus::held_audit_events(std::string_view novel_id) {
  std::vector<BookMessagePtr> events;
  BusState& bus = state();
  std::lock_guard lock(bus.books_mu);
  auto found = bus.books.find(novel_id);
  if (found == bus.books.end()) return events;
  for (const auto& message : found->second.ring) {
    if (message->kind == StreamKind::kAuditEvent) events.push_back(message);
  }
  return events;
}

std::size_t StreamingBus::book_buffer_size(std::string_view novel_id) {
  BusState& bus = state();
  std::lock_guard lock(bus.books_mu);
  auto found = bus.books.find(novel_id);
  if (found == bus.books.end()) return 0;
  const BookBuffer& book = found->second;
  // The ring loses its oldest messages first, so a front number at or below the snapshot's means
  // the snapshot is still inside. A ring of 5 to 8 with snapshot 6 counts 4; with snapshot 3 it
  // counts 5.
  const bool snapshot_in_ring = book.latest_snapshot && !book.ring.empty() &&
                                book.ring.front()->seq <= book.latest_snapshot->seq;
  return book.ring.size() + (book.latest_snapshot && !snapshot_in_ring ? 1 : 0);
}

std::size_t StreamingBus::get_queue_size() {
  BoundedStreamQueue* queue = get_stream_queue();
  return queue == nullptr ? 0 : queue->size();
}

// Changes no state and sends nothing; its only effect is the verbose log line.
void StreamingBus::update_beat(std::string_view novel_id, long long beat_index,
                               long long word_count) {
  if (verbose_) {
    VLOG_DEBUG(streaming_bus_log(), "[StreamingBus] update_beat: {}, beat={}, words={} (no-op)",
               novel_id, beat_index, word_count);
  }
}

void StreamingBus::reset_chapter(std::string_view novel_id, long long chapter_number) {
  // Clears the whole novel, watcher buffer included; the chapter number serves only the log line.
  clear(novel_id);
  VLOG_DEBUG(streaming_bus_log(), "[StreamingBus] reset_chapter: {}, chapter={}", novel_id,
             chapter_number);
}

StreamingBus& streaming_bus() {
  // Never deleted, so threads still publishing during process exit find a live object. The verbose
  // setting is read from the environment at the first call and stays fixed.
  static StreamingBus* bus = new StreamingBus();
  return *bus;
}

}  // namespace vellumor::runtime
