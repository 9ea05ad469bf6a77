// The streaming bus over the backend's bounded stream queue, the worker's
// relay, and the control lane of stop and start signals.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/runtime/streaming/bounded_stream_queue.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "support/logging/log_capture.h"

namespace vellumor::runtime {
namespace {

// Publishes prose, audit events and stop or start signals through one StreamingBus and checks
// where they come out. Batch and single reads take messages off the shared queue, while watchers
// read a book's own buffer from a cursor and get back the next cursor. Control signals go through
// a route or lane of their own. The queue, the stop flags and the signal lane outlive a test, so
// the constructor clears them before it creates the queue. A test that resets the bus must also
// fetch `queue` again.
class StreamingBusTest : public ::testing::Test {
 protected:
  StreamingBusTest() {
    reset_streaming_bus_for_test();
    clear_all_stop_signals();
    // Signals an earlier test delivered would otherwise turn up in this test's consume calls; the
    // limit is far above what a test sends.
    take_control_signals(std::nullopt, 100000);
    queue = &init_streaming_bus();
  }
  ~StreamingBusTest() override { reset_streaming_bus_for_test(); }

  // The novel ids of the queued messages, oldest first ("A:chunk", "B:audit").
  std::string contents() {
    // Takes the whole queue out and puts it back in the same order, so looking does not change
    // what later reads find.
    auto all = queue->take_matching(queue->size(), [](const Json&) { return true; });
    std::string out;
    for (auto& message : all) {
      // A message with a "type" shows that type, any other its chunk. The text is read before the
      // message is moved back, and the space after each entry is part of the expected strings.
      out += message.value("novel_id", std::string("?")) + ":" +
             (message.contains("type") ? message["type"].get<std::string>()
                                       : message.value("chunk", std::string()));
      out += " ";
      queue->put(std::move(message));
    }
    return out;
  }

  void fill(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bus.publish("filler", "x");
  }

  StreamingBus bus{/*verbose=*/false};
  // Not owned: it points into the bus state and has to be taken again after
  // reset_streaming_bus_for_test.
  BoundedStreamQueue* queue = nullptr;
};

TEST_F(StreamingBusTest, PublishesProseOnlyWhenThereIsSomethingToSay) {
  bus.publish("A");
  EXPECT_EQ(queue->size(), 0u);
  // An empty snapshot is still a snapshot, unlike the left-out argument above: the batch reports
  // "" instead of nullopt, and the empty chunk adds no delta.
  bus.publish("A", "", std::string_view(""));
  auto batch = bus.get_chunks_batch("A");
  EXPECT_EQ(batch.content, std::optional<std::string>(""));
  EXPECT_TRUE(batch.deltas.empty());
}

TEST_F(StreamingBusTest, ProseBatchKeepsChunkOrderAndTheLastSnapshot) {
  bus.publish("A", "一");
  bus.publish("A", "", std::string_view("快照一"));
  bus.publish("B", "别的");
  bus.publish("A", "二");
  bus.publish("A", "", std::string_view("快照二"));
  bus.publish("A", "三");
  auto batch = bus.get_chunks_batch("A");
  EXPECT_EQ(batch.deltas, (std::vector<std::string>{"一", "二", "三"}));
  EXPECT_EQ(batch.content, std::optional<std::string>("快照二"));
  EXPECT_EQ(contents(), "B:别的 ") << "other novels' messages stay";
}

TEST_F(StreamingBusTest, AuditEventsAreAnsweredOnlyByTheEventsBatch) {
  bus.publish_audit_event("A", "audit_start");
  // The prose batch takes the audit event off the queue without reporting it, so a caller that
  // needs events must use the events batch.
  EXPECT_TRUE(bus.get_chunks_batch("A").audit_events.empty());
  EXPECT_EQ(queue->size(), 0u) << "the prose batch consumed it";

  Json data = Json::object();
  data["chapter"] = 3;
  bus.publish_audit_event("A", "audit_complete", data);
  bus.publish_audit_event("B", "audit_start");
  auto batch = bus.get_chunks_and_events_batch("A");
  ASSERT_EQ(batch.audit_events.size(), 1u);
  EXPECT_EQ(batch.audit_events[0]["event_type"], "audit_complete");
  EXPECT_EQ(batch.audit_events[0]["data"]["chapter"], 3);
  EXPECT_TRUE(batch.audit_events[0]["timestamp"].is_number());
  EXPECT_EQ(contents(), "B:audit_event ");
}

TEST_F(StreamingBusTest, AFullQueueDropsNewProseButEvictsOldMessagesForAuditEvents) {
  LogCapture log;
  fill(MAX_QUEUE_SIZE);
  bus.publish("A", "多出来的");
  EXPECT_EQ(queue->size(), MAX_QUEUE_SIZE);
  // The size in the log is counted in characters, not bytes: 多出来的 is 4 characters but 12 bytes of
  // UTF-8.
  EXPECT_EQ(log.count("[StreamingBus] 队列满，丢弃本条 chunk（约 4 字）novel=A qsize≈10000；请检查 "
                      "SSE 消费是否阻塞或增大 "
                      "MAX_QUEUE_SIZE"),
            1u)
      << log.dump();
  // The limit covers the whole queue, so an empty result means the chunk was dropped and not
  // merely out of reach.
  EXPECT_TRUE(bus.get_chunks_batch("A", MAX_QUEUE_SIZE).deltas.empty());

  bus.publish_audit_event("A", "audit_start");
  // The event finds the queue full, 10 old messages go and the event is added: 10000 - 10 + 1 =
  // 9991.
  EXPECT_EQ(queue->size(), MAX_QUEUE_SIZE - 10 + 1);
  EXPECT_EQ(bus.get_chunks_and_events_batch("A", MAX_QUEUE_SIZE).audit_events.size(), 1u);
}

// Fault: stop and start signals used to travel through the stream queue, where
// the backend's prose readers took them and the worker never saw them.
TEST_F(StreamingBusTest, StopAndStartSignalsTakeTheControlLaneNotTheStreamQueue) {
  LogCapture log;
  std::vector<std::string> sent;
  // The route holds `sent` by reference, so it must be removed before this test returns; the
  // nullptr call below does that.
  set_control_route([&](const ControlSignal& signal) {
    sent.push_back(signal.type + ":" + signal.novel_id);
    return true;
  });
  fill(MAX_QUEUE_SIZE);  // a full queue cannot swallow them either
  bus.publish_stop_signal("A");
  bus.publish_start_signal("B");
  bus.publish_stop_signal(kAllNovels);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"stop_signal:A", "start_signal:B", "stop_signal:__all__"}));
  // An unchanged size shows that the signals neither entered the queue nor evicted from it, as an
  // audit event would.
  EXPECT_EQ(queue->size(), MAX_QUEUE_SIZE);
  EXPECT_TRUE(log.contains("[StreamingBus] 停止信号已发布: A"));
  EXPECT_FALSE(is_novel_stopped("A")) << "the backend's own flags are not touched";

  set_control_route(nullptr);
  bus.publish_stop_signal("A");
  EXPECT_TRUE(log.contains("[StreamingBus] 队列未初始化，无法发布停止信号"));
}

TEST_F(StreamingBusTest, TheWorkerConsumesOnlyItsNovelsSignalsAndTheirFlagsApplyOnArrival) {
  // Delivery sets the flags at once and in order: stop A, stop B, start A leaves A running and B
  // stopped before anything is consumed.
  deliver_control_signal({std::string(kStopSignal), "A"});
  deliver_control_signal({std::string(kStopSignal), "B"});
  deliver_control_signal({std::string(kStartSignal), "A"});
  EXPECT_FALSE(is_novel_stopped("A"));
  EXPECT_TRUE(is_novel_stopped("B"));
  // One id comes back per signal, stop and start alike, so A's two signals give "A" twice while
  // B's stays in the lane.
  EXPECT_EQ(bus.consume_control_signals("A"), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(bus.consume_stop_signals(), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(bus.consume_stop_signals().empty());
}

class RecordingRelay final : public StreamRelay {
 public:
  bool relay(StreamKind kind, const Json& message) override {
    relayed.push_back(std::string(to_text(kind)) + ":" + message.value("novel_id", std::string()));
    return true;
  }
  std::vector<std::string> relayed;
};

TEST_F(StreamingBusTest, TheWorkersBusRelaysWhatItPublishesAndTheBackendQueuesIt) {
  reset_streaming_bus_for_test();  // the worker has no queue of its own
  auto relay = std::make_shared<RecordingRelay>();
  inject_stream_queue(relay);
  bus.publish("A", "字");
  bus.publish_audit_event("A", "audit_start");
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"prose:A", "audit_event:A"}));
  // With a relay injected the messages go to it instead of a local queue.
  EXPECT_EQ(bus.get_queue_size(), 0u);

  reset_streaming_bus_for_test();
  // The pointer from the constructor belongs to the state before the resets, so it is fetched
  // again.
  queue = &init_streaming_bus();
  Json message = Json::object();
  message["novel_id"] = "A";
  message["chunk"] = "字";
  bus.accept_relayed(StreamKind::kProse, message);
  EXPECT_EQ(bus.get_chunk("A"), std::optional<std::string>("字"));
}

TEST_F(StreamingBusTest, ClearRemovesTheNovelsMessagesAndSingleReadsPreferASnapshot) {
  bus.publish("A", "一");
  bus.publish("B", "二");
  bus.publish_audit_event("A", "audit_start");
  bus.clear("A");
  EXPECT_EQ(contents(), "B:二 ");
  EXPECT_EQ(bus.get_chunk("A"), std::nullopt) << "a single read looks at the oldest message only";
  // Takes B's message away so that C's becomes the oldest; a single read for C would otherwise
  // find nothing.
  bus.get_chunks_batch("B");

  bus.publish("C", "块", std::string_view(""));
  EXPECT_EQ(bus.get_chunk("C"), std::optional<std::string>("块"))
      << "an empty snapshot gives the chunk";
  bus.publish("C", "块", std::string_view("全文"));
  EXPECT_EQ(bus.get_chunk("C"), std::optional<std::string>("全文"));
  // The read above took the whole message, so its chunk 块 does not follow the snapshot.
  EXPECT_EQ(bus.get_chunk("C"), std::nullopt);
}

// What a watcher's read shows: "c:快照" for a snapshot, "+字" for an
// increment, "e:type" for an audit event, in order.
std::string shown(const BookRead& read) {
  std::string out;
  for (const auto& message : read.messages) {
    if (!out.empty()) out += " ";
    if (message->kind == StreamKind::kAuditEvent) {
      out += "e:" + message->event_type;
    } else if (message->content) {
      // Tested before the chunk, because one message can carry both and the snapshot then stands
      // for it.
      out += "c:" + *message->content;
    } else {
      out += "+" + message->chunk;
    }
  }
  return out;
}

// Fault: the chapter stream and the log stream each took their book's
// messages off one queue, dropping the kind they did not show, so with both
// open each lost the other's, and two chapter streams split the prose.
TEST_F(StreamingBusTest, EveryWatcherOfABookSeesEveryMessageOfItFromItsOwnCursor) {
  // The cursors are opened before anything is published, since without a snapshot a new cursor
  // starts after what is already there.
  const auto chapter_a = bus.open_book_cursor("A");
  const auto chapter_b = bus.open_book_cursor("A");
  const auto log_watch = bus.open_book_cursor("A");
  bus.publish("A", "他");
  bus.publish_audit_event("A", "audit_start");
  bus.publish("B", "别的书");
  bus.publish("A", "走了");

  // Reading leaves the caller's cursor as it was; the next position is in first.cursor. That is
  // why chapter_a can read the same messages again at the end.
  auto first = bus.read_book("A", chapter_a);
  EXPECT_EQ(shown(first), "+他 e:audit_start +走了");
  EXPECT_EQ(shown(bus.read_book("A", chapter_b)), "+他 e:audit_start +走了")
      << "a second chapter stream";
  EXPECT_EQ(shown(bus.read_book("A", log_watch)), "+他 e:audit_start +走了") << "the log stream";
  EXPECT_EQ(shown(bus.read_book("A", first.cursor)), "") << "a cursor never sees a message twice";
  EXPECT_EQ(shown(bus.read_book("B", bus.open_book_cursor("B"))), "")
      << "a new watcher starts at what comes next";

  bus.publish("A", "", std::string_view("整章"));
  EXPECT_EQ(shown(bus.read_book("A", first.cursor)), "c:整章");
  EXPECT_EQ(shown(bus.read_book("A", bus.open_book_cursor("A"))), "c:整章")
      << "a page opened mid-chapter starts at the latest snapshot";
  bus.publish("C", "无人观看");
  // Called for its effect on the queue: A's snapshot leaves it. B's message went when B was read
  // above, so C's alone remains.
  bus.read_book("A", first.cursor);
  EXPECT_EQ(contents(), "C:无人观看 ")
      << "watchers' reads drop their book's queued messages, other books keep theirs";

  // The messages are shared between watchers, not copied for each.
  EXPECT_EQ(bus.read_book("A", chapter_a).messages.front().get(),
            bus.read_book("A", chapter_b).messages.front().get());
}

TEST_F(StreamingBusTest,
       ABooksBufferIsBoundedAndAWatcherThatFellBehindResumesFromTheLatestSnapshot) {
  const auto slow = bus.open_book_cursor("A");
  bus.publish("A", "旧");
  bus.publish("A", "", std::string_view("快照"));
  // With 旧 and the snapshot this makes capacity + 2 messages. The ring keeps the last capacity
  // chunks, and the snapshot survives because it is held apart.
  for (std::size_t i = 0; i < kBookRingCapacity; ++i) bus.publish("A", "字");
  EXPECT_EQ(bus.book_buffer_size("A"), kBookRingCapacity + 1)
      << "the ring plus the latest snapshot";
  // The limit exceeds what is held, so it cannot cut the read. `skipped` reports that 旧 was lost
  // before this cursor reached it.
  auto read = bus.read_book("A", slow, kBookRingCapacity * 2);
  EXPECT_TRUE(read.skipped);
  ASSERT_EQ(read.messages.size(), kBookRingCapacity + 1);
  EXPECT_EQ(read.messages.front()->content, std::optional<std::string>("快照"));

  // Cursors advance by one per message: three back with a limit of 2 gives two chunks and leaves
  // the third for the next read.
  auto limited = bus.read_book("A", read.cursor - 3, 2);
  EXPECT_EQ(shown(limited), "+字 +字");
  EXPECT_EQ(shown(bus.read_book("A", limited.cursor)), "+字")
      << "a limited read resumes where it stopped";

  bus.reset_chapter("A", 2);
  EXPECT_EQ(bus.book_buffer_size("A"), 0u) << "a new chapter drops the old snapshot";
  EXPECT_EQ(shown(bus.read_book("A", bus.open_book_cursor("A"))), "");
}

TEST_F(StreamingBusTest, RelayedWorkerMessagesReachWatchersEvenWhenTheQueueIsFull) {
  const auto cursor = bus.open_book_cursor("A");
  fill(MAX_QUEUE_SIZE);
  Json prose = Json::object();
  prose["novel_id"] = "A";
  prose["chunk"] = "字";
  bus.accept_relayed(StreamKind::kProse, prose);
  Json event = Json::object();
  event["novel_id"] = "A";
  event["type"] = "audit_event";
  event["event_type"] = "audit_tension_result";
  event["data"] = Json{{"tension", 72}};
  bus.accept_relayed(StreamKind::kAuditEvent, event);
  // Watchers read the book's buffer, not the queue, so the chunk arrives although the queue was
  // full before it came.
  auto read = bus.read_book("A", cursor);
  EXPECT_EQ(shown(read), "+字 e:audit_tension_result");
  EXPECT_EQ(read.messages.back()->data["tension"], 72);
}

TEST(NovelStopSignalTest, FlagTableFollowsSignalsAndCleanup) {
  // This test has no fixture, and the flag table is shared by the whole process, so it clears the
  // table itself.
  clear_all_stop_signals();
  LogCapture log;
  EXPECT_FALSE(is_novel_stopped("n1"));
  set_local_novel_stop("n1");
  set_local_novel_stop("n1");
  EXPECT_TRUE(is_novel_stopped("n1"));
  EXPECT_EQ(log.count("[NovelStopSignal] 本地停止信号已设置: n1"), 1u)
      << "setting a set flag logs nothing more";
  clear_local_novel_stop("n1");
  EXPECT_FALSE(is_novel_stopped("n1"));

  clear_local_novel_stop("never");
  // Clearing turns the flag off but keeps the entry, so n1 is still listed.
  EXPECT_EQ(get_all_stop_signal_ids(), std::vector<std::string>{"n1"})
      << "clearing creates no entry";

  set_local_novel_stop(kAllNovels);
  EXPECT_FALSE(is_novel_stopped("n2")) << "__all__ is not consulted per novel";
  set_local_novel_stop("n2");
  // Drops n1, whose flag is off, and n2, whose flag is on, which makes 2; the __all__ entry is
  // kept.
  EXPECT_EQ(cleanup_stale_stop_signals({}), 2u);
  EXPECT_EQ(get_all_stop_signal_ids(), std::vector<std::string>{std::string(kAllNovels)});
  EXPECT_TRUE(log.contains("[NovelStopSignal] 清理了 2 个过期的停止信号"));
  EXPECT_EQ(clear_all_stop_signals(), 1u);
  EXPECT_EQ(get_stop_signal_count(), 0u);
}

}  // namespace
}  // namespace vellumor::runtime
