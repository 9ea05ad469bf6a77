// Worker channel figures over real pipes: the round trip of one shared-state
// read (worker asks, backend answers; median and p99 in µs), and how many
// prose messages per second the worker can relay into the backend's stream
// queue while a reader drains it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "infrastructure/runtime/channel/channel_endpoint.h"
#include "infrastructure/runtime/channel/pipe_transport.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_dict_service.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "infrastructure/runtime/worker/parent_link.h"
#include "infrastructure/runtime/worker/worker_host.h"

namespace {

using namespace vellumor::runtime;
using Clock = std::chrono::steady_clock;

// The backend's host and the worker's link joined by two pipes.
struct PipeLink {
  // In each pair, index 0 is the read end and index 1 the write end. Both pipes must exist before
  // either side can be built, hence the abort.
  PipeLink() {
    int to_worker[2];
    int to_backend[2];
    if (::pipe2(to_worker, O_CLOEXEC) != 0 || ::pipe2(to_backend, O_CLOEXEC) != 0) std::abort();
    // The ends are crossed: the host reads to_backend and writes to_worker, and the link below
    // does the reverse. Giving one side both ends of the same pipe would make it read its own
    // messages.
    host = std::make_unique<WorkerHost>(
        std::make_unique<PipeTransport>(to_backend[0], to_worker[1]), dict, nullptr);
    link =
        std::make_unique<ParentLink>(std::make_unique<PipeTransport>(to_worker[0], to_backend[1]));
    // The host starts first, so the answering side is up before the worker's link begins.
    host->start();
    link->start();
  }
  // The worker's side goes first, then the host. The dictionary outlives both, since members are
  // destroyed after this body has run.
  ~PipeLink() {
    link.reset();
    host.reset();
  }
  // Initialised before the constructor body, which hands it to the host. A value set here directly
  // is what the worker then reads through the pipes.
  std::shared_ptr<LocalSharedDict> dict = std::make_shared<LocalSharedDict>();
  std::unique_ptr<WorkerHost> host;
  std::unique_ptr<ParentLink> link;
};

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty,
// because size() - 1 would wrap around. The index is cut down to a whole number: with 20,000
// samples, 0.99 × 19,999 = 19,799.01 picks element 19,799.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_SharedStateReadRoundTrip(benchmark::State& state) {
  PipeLink pipes;
  Json record = Json::parse(
      R"({"novel_id":"n1","title":"长夜","autopilot_status":"running","current_stage":"writing",
                               "current_act":2,"current_chapter_in_act":3,"current_beat_index":4,"writing_substep":"beat"})");
  pipes.dict->set("novel:n1", record);
  auto client = pipes.link->shared_dict();
  std::vector<double> micros;
  // Well above the 20,000 fixed iterations, so the vector never reallocates during the run.
  micros.reserve(200000);
  for (auto _ : state) {
    // Each read is timed by hand because a percentile needs the single samples, while the library
    // reports only a time per iteration.
    const auto started = Clock::now();
    auto value = client->get("novel:n1");
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    benchmark::DoNotOptimize(value);
    micros.push_back(elapsed);
  }
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_SharedStateReadRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_StreamRelayThroughput(benchmark::State& state) {
  reset_streaming_bus_for_test();
  init_streaming_bus();
  PipeLink pipes;
  StreamingBus bus(/*verbose=*/false);
  const auto batch = static_cast<std::size_t>(state.range(0));
  Json message = Json::object();
  message["novel_id"] = "n1";
  message["chunk"] = "夜色渐深，城门外的风卷起一地落叶。";
  std::size_t relayed_total = 0;
  double seconds_total = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::size_t received = 0;
    // Counts deltas rather than calls, since one call may return several. The loop ends only after
    // a full batch has arrived, so a dropped message would leave the join below waiting; the batch
    // size must stay under the queue bound.
    std::thread reader([&] {
      while (received < batch) received += bus.get_chunks_batch("n1").deltas.size();
    });
    for (std::size_t i = 0; i < batch; ++i) {
      message["timestamp"] = static_cast<double>(i);
      pipes.link->stream_relay()->relay(StreamKind::kProse, message);
    }
    // Joining before the clock is read makes the figure cover delivery of the last message, not
    // just sending it.
    reader.join();
    seconds_total += std::chrono::duration<double>(Clock::now() - started).count();
    relayed_total += batch;
  }
  // With the registered settings this is 10 × 5000 = 50,000 messages over the summed wall time.
  state.counters["msgs_per_s"] = static_cast<double>(relayed_total) / seconds_total;
  reset_streaming_bus_for_test();
}
// Batches below the queue bound, so no message is dropped.
BENCHMARK(BM_StreamRelayThroughput)->Arg(5000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
