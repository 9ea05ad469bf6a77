/*
 * Checks the server-sent event writer in process, against a sink that can be made to fail or
 * close. The tests cover the exact bytes of a frame, the point at which writing stops, how a pause
 * ends, and the process-wide count of long streams. A writer is built over a sink, frames are sent
 * through it, and the sink's record is then compared with what the writer returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interfaces/api/streaming/sse_writer.h"
#include "interfaces/http/http_error.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using vellumor::http::EventSink;
using vellumor::http::HttpError;
namespace streaming = vellumor::interfaces::streaming;

// Takes `room` writes, then fails every one; records what it took.
class CountingSink : public EventSink {
 public:
  explicit CountingSink(int room) : room_(room) {}
  bool write(std::string_view bytes) override {
    // Counted before the refusal below, so a refused write raises attempts but adds no frame.
    ++attempts;
    // The old value is tested: with room 2 the calls see 2, 1 and 0, so the third is the first to
    // fail, and the count stays below zero after that.
    if (room_-- <= 0) return false;
    frames.emplace_back(bytes);
    return true;
  }
  bool is_open() const override { return open; }

  std::vector<std::string> frames;
  int attempts = 0;
  // Set by a test to play a client that has left; write() does not look at it.
  bool open = true;

 private:
  int room_;
};

TEST(SseWriterTest, FramesAreNamedOrPlainAndWritingStopsAtTheFirstFailure) {
  CountingSink sink(2);
  streaming::SseWriter out(sink);
  EXPECT_TRUE(out.event("status", Json{{"message", "开始"}}));
  EXPECT_TRUE(out.data(Json{{"type", "x"}}));
  EXPECT_FALSE(out.event("chunk", Json{{"text", "a"}}));
  EXPECT_FALSE(out.event("chunk", Json{{"text", "b"}}));  // never reaches the sink
  EXPECT_FALSE(out.open());
  EXPECT_FALSE(out.pause(10s));  // returns at once
  // Two writes taken and one refused; the fourth event ended inside the writer.
  EXPECT_EQ(sink.attempts, 3);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0], "event: status\ndata: {\"message\":\"开始\"}\n\n");
  EXPECT_EQ(sink.frames[1], "data: {\"type\":\"x\"}\n\n");
}

TEST(SseWriterTest, APauseEndsWhenTheClientGoesAndTheLifetimeIsOnlyReported) {
  CountingSink sink(100);
  streaming::SseWriter out(sink, 30ms);
  EXPECT_FALSE(out.expired());
  EXPECT_TRUE(out.pause(40ms));
  EXPECT_TRUE(out.expired());
  EXPECT_TRUE(out.event("terminal",
                        Json{{"status", "timeout"}}));  // the producer's last frame still goes out
  sink.open = false;
  const auto started = streaming::Clock::now();
  EXPECT_FALSE(out.pause(10s));
  // The bound only has to lie far below the 10 s asked for, so a slow machine does not fail it.
  EXPECT_LT(streaming::Clock::now() - started, 1s);

  CountingSink unlimited(1);
  EXPECT_FALSE(streaming::SseWriter(unlimited).expired());
}

TEST(SseWriterTest, LongStreamsBeyondTheCapAreRefusedBeforeAnyStreamStarts) {
  // The cap is shared by the whole process, so the old value is kept and put back at the end.
  const std::size_t previous = streaming::set_long_stream_cap(2);
  const std::size_t before = streaming::long_streams_open();
  {
    auto first = streaming::long_event_stream([](streaming::SseWriter&) {});
    auto second = streaming::long_event_stream([](streaming::SseWriter&) {});
    EXPECT_EQ(streaming::long_streams_open(), before + 2);
    try {
      streaming::long_event_stream([](streaming::SseWriter&) {});
      ADD_FAILURE() << "a third stream was opened";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), 503);
      EXPECT_EQ(error.detail(), "打开的实时流过多，请关闭不用的页面后重试");
    }
    // A stream that ran frees its slot when its producer is gone.
    CountingSink sink(5);
    first.producer(sink);
    first.producer = nullptr;
    EXPECT_EQ(streaming::long_streams_open(), before + 1);
    EXPECT_EQ(first.content_type(), "text/event-stream");
    // Plain streams take no slot.
    auto plain = streaming::event_stream([](streaming::SseWriter& out) {
      out.data(Json{{"a", 1}});
    });
    EXPECT_EQ(streaming::long_streams_open(), before + 1);
  }
  // Both streams went out of scope with the block. The second one never ran, yet its slot came
  // back too.
  EXPECT_EQ(streaming::long_streams_open(), before);
  streaming::set_long_stream_cap(previous);
}

}  // namespace
