// The private channel between the backend and its worker: frame transports
// and the request/answer endpoint over them.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "infrastructure/runtime/channel/channel_endpoint.h"
#include "infrastructure/runtime/channel/in_process_transport.h"
#include "infrastructure/runtime/channel/pipe_transport.h"
#include "support/logging/log_capture.h"

namespace vellumor::runtime {
namespace {

using TransportPair = std::pair<std::unique_ptr<FrameTransport>, std::unique_ptr<FrameTransport>>;

// Two real pipes, as between the backend and the worker's stdin/stdout.
TransportPair make_pipe_pair() {
  // pipe2 puts the read end at index 0 and the write end at index 1.
  int a_to_b[2];
  int b_to_a[2];
  // O_CLOEXEC keeps the ends out of programs started by exec. A copy of a write end held elsewhere
  // would keep the reader from seeing the end of the stream.
  EXPECT_EQ(::pipe2(a_to_b, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(b_to_a, O_CLOEXEC), 0);
  // The ends are crossed: the first transport reads b_to_a and writes a_to_b, the second does the
  // reverse.
  return {std::make_unique<PipeTransport>(b_to_a[0], a_to_b[1]),
          std::make_unique<PipeTransport>(a_to_b[0], b_to_a[1])};
}

// One row for each transport, so the same test body holds both to the same behaviour; the name
// labels a failure through SCOPED_TRACE.
struct TransportKind {
  const char* name;
  TransportPair (*make)();
};
const TransportKind kTransports[] = {{"pipe", make_pipe_pair},
                                     {"in-process", make_in_process_transport_pair}};

TEST(FrameTransportTest, CarriesFramesInOrderAndEndsAfterThemWhenThePeerCloses) {
  for (const auto& kind : kTransports) {
    SCOPED_TRACE(kind.name);
    auto [a, b] = kind.make();
    const std::string big(1 << 20,
                          'x');  // larger than a pipe's buffer: the writer must wait for the reader
    // Sending needs its own thread, since on one thread the big frame would wait for a reader that
    // never comes. The named capture is there because a structured binding cannot be captured by
    // [&] alone before C++20.
    std::thread writer([&, &a = a] {
      EXPECT_TRUE(a->send("first"));
      EXPECT_TRUE(a->send(""));
      EXPECT_TRUE(a->send(big));
      EXPECT_TRUE(a->send("章节"));
      a->close();
    });
    EXPECT_EQ(b->receive(), "first");
    // An empty frame is still a frame; only nullopt means the end.
    EXPECT_EQ(b->receive(), "");
    EXPECT_EQ(b->receive(), big);
    EXPECT_EQ(b->receive(), "章节");
    EXPECT_EQ(b->receive(), std::nullopt);
    writer.join();
  }
}

TEST(FrameTransportTest, CloseWakesABlockedReceiverAndLaterSendsFail) {
  for (const auto& kind : kTransports) {
    SCOPED_TRACE(kind.name);
    auto [a, b] = kind.make();
    std::thread reader([&, &b = b] { EXPECT_EQ(b->receive(), std::nullopt); });
    // Gives the reader time to block in receive, so that close has a waiting call to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Closes the very end that is being read, not its peer.
    b->close();
    reader.join();
    EXPECT_FALSE(b->send("late"));
  }
}

TEST(PipeTransportTest, ADamagedLengthEndsTheStream) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const unsigned char header[] = {0xff, 0xff, 0xff, 0xff, 'x'};
  ASSERT_EQ(::write(fds[1], header, sizeof header), static_cast<ssize_t>(sizeof header));
  // The transport holds the write end as well, so the pipe never reaches end of file. A receive
  // that waited for more bytes would hang here instead of returning nullopt.
  PipeTransport reader(fds[0], fds[1]);
  EXPECT_EQ(reader.receive(), std::nullopt);
}

// Joins two endpoints over one pair of transports. Handlers are registered between construction
// and start, so no frame can arrive before its handler is in place.
class EndpointPair {
 public:
  explicit EndpointPair(TransportPair transports)
      : backend(std::move(transports.first), "backend"),
        worker(std::move(transports.second), "worker") {}
  void start() {
    backend.start();
    worker.start();
  }
  ChannelEndpoint backend;
  ChannelEndpoint worker;
};

TEST(ChannelEndpointTest, AnswersRequestsAndReportsFailuresAsChannelErrors) {
  for (const auto& kind : kTransports) {
    SCOPED_TRACE(kind.name);
    EndpointPair pair(kind.make());
    pair.backend.on_request("echo", [](const Json& body) { return body; });
    pair.backend.on_request("fail",
                            [](const Json&) -> Json { throw std::runtime_error("键不存在"); });
    pair.start();

    Json body = Json::object();
    body["z"] = 1;
    body["a"] = "文本";
    Json answer = pair.worker.request("echo", body);
    // "z" was inserted before "a" and must stay first; an object with sorted keys would come back
    // the other way round.
    EXPECT_EQ(answer.dump(), R"({"z":1,"a":"文本"})") << "key order and text survive the trip";

    struct Row {
      const char* op;
      const char* error;
    };
    // "fail" carries the text of the handler's exception across the channel. "nope" has no
    // handler, and its error names the operation.
    for (const Row& row : {Row{"fail", "键不存在"}, Row{"nope", "unknown request: nope"}}) {
      SCOPED_TRACE(row.op);
      try {
        pair.worker.request(row.op, Json::object());
        ADD_FAILURE() << "no error";
      } catch (const ChannelError& error) {
        EXPECT_STREQ(error.what(), row.error);
      }
    }
  }
}

TEST(ChannelEndpointTest, DeliversOneWayFramesInOrderOnTheReaderThread) {
  EndpointPair pair(make_pipe_pair());
  std::vector<int> seen;
  // The handler runs on the backend's reader thread while the test thread polls the size.
  std::mutex seen_mu;
  pair.backend.on_frame("n", [&](const Json& frame) {
    std::lock_guard lock(seen_mu);
    seen.push_back(frame.at("v").get<int>());
  });
  pair.start();
  for (int i = 0; i < 500; ++i) {
    Json frame = Json::object();
    frame["k"] = "n";
    frame["v"] = i;
    ASSERT_TRUE(pair.worker.post(frame));
  }
  // post gets no answer, so its true result does not say that the handler has run; the test polls
  // for all 500.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen_mu);
    return seen.size() == 500;
  }));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
}

TEST(ChannelEndpointTest, AWaitingRequestFailsWhenThePeerGoesAway) {
  EndpointPair pair(make_pipe_pair());
  std::atomic<bool> closed_seen{false};
  pair.worker.on_closed([&] { closed_seen = true; });
  // The backend never answers "slow": the worker's caller waits until the end.
  pair.backend.on_request("slow", [&](const Json&) -> Json {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.backend.close();
    return Json();
  });
  pair.start();
  EXPECT_THROW(pair.worker.request("slow", Json::object()), ChannelError);
  // Waits for the close to be handled before the flag is read, since the exception may reach this
  // thread first.
  EXPECT_TRUE(pair.worker.wait_closed(std::chrono::seconds(5)));
  EXPECT_TRUE(closed_seen.load());
  EXPECT_FALSE(pair.worker.is_open());
  // A request made after the close must fail as well, not wait for an answer that cannot come.
  EXPECT_THROW(pair.worker.request("slow", Json::object()), ChannelError);
}

}  // namespace
}  // namespace vellumor::runtime
