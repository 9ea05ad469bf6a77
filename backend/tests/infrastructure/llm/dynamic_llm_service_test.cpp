/*
 * Drives the LLM service from a stored profile down to the HTTP request and back. The in-memory
 * profiles feed the factory, the factory gives the service a provider, and the fake server records
 * what that provider sends. The service also writes spans through the recorder into a memory
 * store, so a test can compare request, answer and trace of one call. Tests edit the profile in
 * place, and the next call has to pick the change up. With no usable profile the mock provider
 * answers instead.
 */
#include "infrastructure/llm/dynamic_llm_service.h"

#include <gtest/gtest.h>

#include "infrastructure/llm/profiles/presets.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "memory_span_store.h"
#include "provider_test_support.h"

namespace vellumor::llm {
namespace {

using namespace test;
using domain::GenerationConfig;
using nlohmann::ordered_json;

// Profiles held in memory, read through the same port the database service implements.
class MemoryProfiles : public ProfileSource {
 public:
  LLMControlConfig get_config() override { return config; }
  std::optional<LLMProfile> resolve_active_profile() override {
    for (const auto& profile : config.profiles) {
      // A profile whose id equals the active id wins, wherever it stands in the list.
      if (config.active_profile_id == profile.id) return resolve_profile(profile);
    }
    // An active id that matches nothing falls back to the first profile; only an empty list gives
    // no profile at all.
    return config.profiles.empty() ? std::nullopt
                                   : std::optional(resolve_profile(config.profiles.front()));
  }
  // Public so that tests can change it between calls. get_config hands out a copy, and editing
  // that copy would not affect later lookups.
  LLMControlConfig config;
};

// The member order matters: the factory refers to the profiles, and the service to the factory and
// recorder. Members are built top to bottom and destroyed in reverse, so whatever is referred to
// outlives its user.
class DynamicLLMServiceTest : public ::testing::Test {
 protected:
  TraceScope fresh_task{nullptr};
  FakeModelServer server;
  MemoryProfiles profiles;
  std::shared_ptr<MemorySpanStore> store = std::make_shared<MemorySpanStore>();
  // The lambda reads the store member through this when it is called, so the recorder must not be
  // used after the fixture is gone.
  TraceRecorder recorder{[this] { return store; }, /*enabled=*/true};
  LLMProviderFactory factory{profiles};
  DynamicLLMService service{factory, &recorder};

  // One usable OpenAI-compatible profile against the fake server (Chat Completions only).
  LLMProfile& use_profile() {
    LLMProfile profile;
    profile.id = "p1";
    profile.name = "测试配置";
    profile.base_url = server.base_url() + "/v1";
    // The first eight characters, "sk-abcde", matter to the cache test, which swaps in one key
    // that shares them and one that does not.
    profile.api_key = "sk-abcdefgh-1";
    profile.model = "fake-model";
    profile.temperature = 0.5;
    // Keeps requests on /v1/chat/completions, the path the tests register with the server.
    profile.use_legacy_chat_completions = true;
    // Replaces the whole list, so a reference returned by an earlier call must not be used after
    // this.
    profiles.config.profiles = {profile};
    profiles.config.active_profile_id = "p1";
    return profiles.config.profiles.front();
  }
};

TEST_F(DynamicLLMServiceTest, WithoutAUsableProfileTheMockAnswersAndIsTraced) {
  // No profile has been set at this point, so the service has nothing to resolve and no HTTP
  // request is involved.
  auto result = service.generate(domain::Prompt("s", "写角色"), GenerationConfig("", 16000, 0.3));
  EXPECT_NE(result.content.find("示例人物甲"), std::string::npos);
  ASSERT_EQ(store->phases(), (std::vector<std::string>{"llm_request", "llm_response"}));
  const auto& request = store->records[0];
  EXPECT_EQ(request["generation_profile"], "MockProvider");
  EXPECT_EQ(request["metadata"]["provider"], "MockProvider");
  EXPECT_EQ(request["metadata"]["temperature"], 0.3);  // unmerged
  EXPECT_EQ(request["operation"], "llm_generate");
  EXPECT_EQ(request["node_type"], "llm");
  EXPECT_EQ(request["prompt_full"], ordered_json::parse(R"({"system":"s","user":"写角色"})"));
  const auto& response = store->records[1];
  EXPECT_EQ(response["parent_span_id"], request["span_id"]);
  EXPECT_EQ(response["response_full"], result.content);
  EXPECT_EQ(response["token_output"], result.token_usage.output_tokens());

  use_profile();
  // The profile is still active and has a model and an address; a blank key alone makes it
  // unusable.
  profiles.config.profiles.front().api_key = "";
  EXPECT_EQ(service.resolve_provider()->provider_label(), "MockProvider");
}

TEST_F(DynamicLLMServiceTest, CacheKeyDecidesWhenTheProviderIsRebuilt) {
  use_profile();
  auto first = service.resolve_provider();
  struct Row {
    const char* name;
    std::function<void(LLMProfile&)> change;
    bool rebuilds;
  };
  // The changes pile up on the same profile and each row is compared with the one before it, so
  // the order counts. The "-2" key shares "sk-abcde" with the original and keeps the provider;
  // "sk-zzzzzzzz" differs within the first eight and rebuilds it.
  const std::vector<Row> rows = {
      {"headers",
       [](LLMProfile& p) {
         p.extra_headers = {{"X-A", "1"}};
       },
       false},
      {"name and notes",
       [](LLMProfile& p) {
         p.name = "新名字";
         p.notes = "n";
       },
       false},
      {"key sharing the first eight characters", [](LLMProfile& p) { p.api_key = "sk-abcdefgh-2"; },
       false},
      {"key with other first eight characters", [](LLMProfile& p) { p.api_key = "sk-zzzzzzzz"; },
       true},
      {"model", [](LLMProfile& p) { p.model = "other-model"; }, true},
      {"base url", [](LLMProfile& p) { p.base_url += "/"; },
       false},  // trailing "/" is not a change
      {"temperature", [](LLMProfile& p) { p.temperature = 0.9; }, true},
      {"timeout", [](LLMProfile& p) { p.timeout_seconds = 60; }, true},
      {"legacy flag", [](LLMProfile& p) { p.use_legacy_chat_completions = false; }, true},
  };
  auto current = first;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change(profiles.config.profiles.front());
    auto next = service.resolve_provider();
    // Compares identity, not content. The variable current still holds the previous provider, so a
    // rebuilt one cannot reuse its address and pass for the same object.
    EXPECT_EQ(next != current, row.rebuilds);
    current = next;
  }
}

TEST_F(DynamicLLMServiceTest, NeutralCallerValuesTakeTheProfileDefaults) {
  use_profile();
  server.on("POST", "/v1/chat/completions", {Reply::json(wire::chat_answer("答"))});
  struct Row {
    GenerationConfig config;
    std::string model;
    double temperature;
  };
  // An empty model and a temperature of 1.0 count as not set, so the first row sends the profile's
  // fake-model and 0.5. This means a caller cannot ask for exactly 1.0 while the profile says
  // otherwise.
  const Row rows[] = {
      {GenerationConfig("", 16000, 1.0), "fake-model", 0.5},
      {GenerationConfig("", 100, 0.3), "fake-model", 0.3},
      {GenerationConfig("caller-model", 16000, 1.0), "caller-model", 0.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model + " " + std::to_string(row.temperature));
    // Without this, at(0) below would keep returning the first row's request.
    server.clear_requests();
    service.generate(prompt(), row.config);
    auto body = server.requests("/v1/chat/completions").at(0).json();
    EXPECT_EQ(body["model"], row.model);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), row.temperature);
    // Holds for the second row too, where the caller asked for 100: the token limit does not
    // follow the caller the way model and temperature do.
    EXPECT_EQ(body["max_tokens"], 16000);
  }
}

TEST_F(DynamicLLMServiceTest, ProviderFailureRecordsAnErrorSpanAndPropagates) {
  use_profile();
  server.on("POST", "/v1/chat/completions", {Reply::text(500, "boom")});
  EXPECT_THROW(service.generate(prompt(), GenerationConfig()), std::runtime_error);
  // The error span takes the place of the response span, so a failed call still leaves a closed
  // pair.
  ASSERT_EQ(store->phases(), (std::vector<std::string>{"llm_request", "error"}));
  const auto& error = store->records[1];
  EXPECT_EQ(error["error"], "Failed to generate text: HTTP 500: boom");
  EXPECT_EQ(error["metadata"]["stage"], "provider.generate");
  EXPECT_EQ(error["generation_profile"], "测试配置");
  EXPECT_EQ(error["parent_span_id"], store->records[0]["span_id"]);
  // The key never reaches a span.
  for (const auto& record : store->records)
    EXPECT_EQ(record.dump().find("sk-abcdefgh"), std::string::npos);
}

TEST_F(DynamicLLMServiceTest, StreamRecordsTheJoinedAnswerUnlessTheCallerStops) {
  use_profile();
  server.on("POST", "/v1/chat/completions", {Reply::sse(wire::chat_stream({"一", "二", "三"}))});
  std::string joined_text;
  service.stream_generate(prompt(), GenerationConfig(), [&](std::string_view piece) {
    joined_text += piece;
    return true;
  });
  EXPECT_EQ(joined_text, "一二三");
  ASSERT_EQ(store->phases(), (std::vector<std::string>{"llm_request", "llm_response"}));
  // The id prefix sets a streamed request apart from a whole one in the trace.
  EXPECT_EQ(store->records[0]["span_id"].get<std::string>().rfind("llm-stream-request-", 0), 0u);
  EXPECT_EQ(store->records[0]["metadata"]["stream"], true);
  EXPECT_EQ(store->records[1]["response_full"], "一二三");
  // Counts characters, not bytes: the three characters take nine bytes in UTF-8.
  EXPECT_EQ(store->records[1]["metadata"]["content_length"], 3);
  // This stream reported no usage: the span holds an estimate and says so.
  EXPECT_EQ(store->records[1]["token_output"], 3);
  EXPECT_EQ(store->records[1]["metadata"]["usage_source"], "estimated");

  // Clears the first call's spans so that the phases below belong to the stopped stream alone.
  store->records.clear();
  // Stopping at the first piece is the caller's choice, so it leaves neither a response span with
  // half an answer nor an error span.
  service.stream_generate(prompt(), GenerationConfig(), [](std::string_view) { return false; });
  EXPECT_EQ(store->phases(), std::vector<std::string>{"llm_request"});
}

TEST_F(DynamicLLMServiceTest, ProfileIdProviderFallsBackToTheMock) {
  use_profile();
  EXPECT_EQ(factory.create_from_profile_id("p1")->provider_label(), "OpenAIProvider");
  // An unknown id gives the mock here and not the first profile, unlike the lookup of the active
  // profile.
  EXPECT_EQ(factory.create_from_profile_id("missing")->provider_label(), "MockProvider");
}

TEST_F(DynamicLLMServiceTest, ClientWrapsTextPromptsAndRefusesBlankOnes) {
  use_profile();
  server.on("POST", "/v1/chat/completions", {Reply::json(wire::chat_answer("答"))});
  LLMClient client(service);
  EXPECT_EQ(client.generate("写点什么"), "答");
  auto body = server.requests("/v1/chat/completions").at(0).json();
  // The caller passed only user text, so the client puts this system message in front of it.
  EXPECT_EQ(body["messages"][0]["content"], "你是一个专业的小说创作助手。");
  // The profile's 0.5 arrives, so the client's own default config must count as neutral.
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.5);
  try {
    // A single space counts as blank, so the check has to trim before it tests for emptiness.
    client.generate(" ");
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "用户提示词渲染后为空，请填写用户提示词后再试");
  }
}

}  // namespace
}  // namespace vellumor::llm
