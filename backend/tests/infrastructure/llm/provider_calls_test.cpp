// What the three providers must do alike, each against the fake server in its
// own wire format: a caller that stops a stream (through its sink or its
// cancel token) ends it at once, and a key that a refusing endpoint quotes
// back never reaches an error text.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/providers/anthropic_provider.h"
#include "infrastructure/llm/providers/gemini_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "provider_test_support.h"

namespace vellumor::llm {
namespace {

using namespace test;
using domain::GenerationConfig;

constexpr const char* kKey = "sk-test-0123456789";  // the key of settings_for
constexpr const char* kMaskedKey = "sk-t********6789";

struct Wire {
  const char* name;
  std::string base_path;    // under the fake server
  std::string plain_path;   // the non-streamed request
  std::string stream_path;  // the streamed request
  std::function<std::vector<std::string>(const std::vector<std::string>&)> stream_events;
  std::function<std::unique_ptr<ModelProvider>(Settings)> make;
};

std::vector<Wire> wires() {
  return {
      {"openai", "/v1", "/v1/responses", "/v1/responses", wire::responses_stream,
       [](Settings settings) { return std::make_unique<OpenAIProvider>(std::move(settings)); }},
      {"anthropic", "", "/v1/messages", "/v1/messages", wire::anthropic_stream,
       [](Settings settings) { return std::make_unique<AnthropicProvider>(std::move(settings)); }},
      {"gemini", "/v1beta", "/v1beta/models/fake-model:generateContent",
       "/v1beta/models/fake-model:streamGenerateContent", wire::gemini_stream,
       [](Settings settings) { return std::make_unique<GeminiProvider>(std::move(settings)); }},
  };
}

TEST(ProviderCallsTest, CallerStopsEndTheStreamAtOnce) {
  for (const auto& row : wires()) {
    SCOPED_TRACE(row.name);
    FakeModelServer server;
    // Slow pieces: a stop that did not work would let the later ones in.
    server.on("POST", row.stream_path,
              {Reply::sse(row.stream_events({"1", "2", "3", "4", "5"}), 150)});
    auto provider = row.make(settings_for(server, row.base_path));

    // The sink says stop: the stream ends quietly with what it took.
    EXPECT_EQ(stream_pieces(*provider, GenerationConfig(), /*stop_after=*/2),
              (std::vector<std::string>{"1", "2"}));

    // The cancel token says stop: the call ends as cancelled, not as a failure
    // of the endpoint, and no fallback request follows.
    server.clear_requests();
    auto token = std::make_shared<CancelToken>();
    const auto stream = stream_cancelled_at_first_piece(*provider, token);
    EXPECT_TRUE(stream.cancelled);
    EXPECT_EQ(stream.pieces, std::vector<std::string>{"1"});
    EXPECT_EQ(server.requests().size(), 1u);
    CancelScope scope(token);
    EXPECT_THROW(provider->generate(prompt(), GenerationConfig()), RequestCancelled);
    EXPECT_EQ(server.requests().size(), 1u);  // a stopped token sends nothing more
  }
}

TEST(ProviderCallsTest, KeyQuotedByARefusalNeverReachesTheErrorText) {
  // Some gateways answer a bad key with the key itself in the error text.
  auto quote_key = [](const RecordedRequest& request) {
    const std::string credential = request.header("Authorization") + request.header("x-api-key") +
                                   request.header("x-goog-api-key");
    return Reply::json(wire::error_body("invalid api key: " + credential), 401);
  };
  for (const auto& row : wires()) {
    SCOPED_TRACE(row.name);
    FakeModelServer server;
    server.on("POST", row.plain_path, quote_key);
    server.on("POST", row.stream_path, quote_key);
    auto provider = row.make(settings_for(server, row.base_path));

    std::vector<std::string> messages;
    try {
      provider->generate(prompt(), GenerationConfig());
      ADD_FAILURE() << "generate did not fail";
    } catch (const std::exception& error) {
      messages.emplace_back(error.what());
    }
    try {
      stream_pieces(*provider);
      ADD_FAILURE() << "stream did not fail";
    } catch (const std::exception& error) {
      messages.emplace_back(error.what());
    }
    ASSERT_GE(server.requests().size(), 2u);
    for (const auto& message : messages) {
      EXPECT_EQ(message.find(kKey), std::string::npos) << message;
      EXPECT_NE(message.find(std::string("invalid api key: ")), std::string::npos) << message;
      EXPECT_NE(message.find(kMaskedKey), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace vellumor::llm
