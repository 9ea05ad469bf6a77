// Relay of a streamed answer from a loopback endpoint (the fake model server,
// Chat Completions event stream) to the caller's sink, through the provider
// alone and through the dynamic model service with its spans. Reported per
// piece; target: under 0.2 ms of relay work per piece.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/llm/profiles/presets.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/llm/trace/trace_recorder.h"

namespace {

using namespace vellumor;
using fake_model::FakeModelServer;
using fake_model::Reply;

constexpr int kPieces = 2000;

FakeModelServer& server() {
  static FakeModelServer* instance = [] {
    auto* created = new FakeModelServer();
    std::vector<std::string> pieces(kPieces, "字");
    created->on("POST", "/v1/chat/completions",
                {Reply::sse(fake_model::wire::chat_stream(pieces))});
    return created;
  }();
  return *instance;
}

llm::LLMProfile profile() {
  llm::LLMProfile value;
  value.id = "bench";
  value.name = "bench";
  value.base_url = server().base_url() + "/v1";
  value.api_key = "sk-bench";
  value.model = "fake-model";
  value.use_legacy_chat_completions = true;
  return value;
}

class OneProfile : public llm::ProfileSource {
 public:
  llm::LLMControlConfig get_config() override {
    return llm::LLMControlConfig{.profiles = {profile()}};
  }
  std::optional<llm::LLMProfile> resolve_active_profile() override {
    return llm::resolve_profile(profile());
  }
};

// Spans kept in memory and dropped: the bench measures the relay, not a disk.
class DroppingStore : public llm::AiSpanStore {
 public:
  void record_ai_span(const nlohmann::ordered_json&) override {}
};

void relay(benchmark::State& state, domain::LLMService& service) {
  const domain::Prompt prompt("系统", "用户");
  std::size_t delivered = 0;
  for (auto _ : state) {
    service.stream_generate(prompt, domain::GenerationConfig(), [&](std::string_view piece) {
      delivered += piece.size();
      return true;
    });
  }
  benchmark::DoNotOptimize(delivered);
  // Seconds per piece: the whole relay time divided by the pieces relayed.
  state.counters["per_piece"] = benchmark::Counter(
      kPieces, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ProviderRelay(benchmark::State& state) {
  llm::OpenAIProvider provider(llm::settings_from_profile(llm::resolve_profile(profile())));
  relay(state, provider);
}
BENCHMARK(BM_ProviderRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DynamicServiceRelay(benchmark::State& state) {
  OneProfile source;
  llm::LLMProviderFactory factory(source);
  auto store = std::make_shared<DroppingStore>();
  llm::TraceRecorder recorder([store] { return store; }, /*enabled=*/true);
  llm::DynamicLLMService service(factory, &recorder);
  relay(state, service);
}
BENCHMARK(BM_DynamicServiceRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
