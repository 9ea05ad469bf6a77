// A stream's opening refused by a rate limit or overload is tried again after
// the vendor's wait, on every provider, before any text reached the caller;
// a spent quota is not.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "fake_model_server/limits.h"
#include "infrastructure/llm/providers/anthropic_provider.h"
#include "infrastructure/llm/providers/gemini_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "provider_test_support.h"

namespace vellumor::llm::limits_test {
namespace {

using namespace test;
namespace limits = fake_model::limits;
using limits::Format;

struct Vendor {
  const char* name;
  Format format;
  const char* stream_path;
  std::function<std::unique_ptr<BaseProvider>(const FakeModelServer&)> make;
  std::function<Reply(const std::vector<std::string>&)> stream;
};

std::vector<Vendor> vendors() {
  return {
      {"OpenAI chat", Format::kOpenAI, "/v1/chat/completions",
       [](const FakeModelServer& server) {
         Settings settings = settings_for(server);
         settings.use_legacy_chat_completions = true;
         return std::make_unique<OpenAIProvider>(settings);
       },
       [](const std::vector<std::string>& pieces) { return Reply::sse(wire::chat_stream(pieces)); }},
      {"Anthropic", Format::kAnthropic, "/v1/messages",
       [](const FakeModelServer& server) { return std::make_unique<AnthropicProvider>(settings_for(server, "")); },
       [](const std::vector<std::string>& pieces) { return Reply::sse(wire::anthropic_stream(pieces)); }},
      {"Gemini", Format::kGemini, "/v1beta/models/fake-model:streamGenerateContent",
       [](const FakeModelServer& server) { return std::make_unique<GeminiProvider>(settings_for(server, "/v1beta")); },
       [](const std::vector<std::string>& pieces) { return Reply::sse(wire::gemini_stream(pieces)); }},
  };
}

// Fault: no stream was ever retried, so one 429 or 529 at the opening of a
// chapter's stream failed the chapter.
TEST(ProviderLimitsTest, AStreamsRefusedOpeningIsRetriedAfterTheAskedWaitAndASpentQuotaIsNot) {
  for (const Vendor& vendor : vendors()) {
    SCOPED_TRACE(vendor.name);
    {
      FakeModelServer server;
      const Reply refusal = vendor.format == Format::kAnthropic
                                ? limits::overloaded(1)
                                : limits::rate_limited(vendor.format, vendor.format == Format::kGemini
                                                                          ? limits::Wait::kRetryInfo
                                                                          : limits::Wait::kRetryAfter,
                                                       1);
      server.on("POST", vendor.stream_path, {refusal, vendor.stream({"前", "后"})});
      auto provider = vendor.make(server);
      EXPECT_EQ(joined(stream_pieces(*provider)), "前后");
      const auto requests = server.requests(vendor.stream_path);
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_GE(std::chrono::duration<double>(requests[1].received_at - requests[0].received_at).count(), 1.0);
    }
    {
      FakeModelServer server;
      server.on("POST", vendor.stream_path, {limits::quota_spent(vendor.format), vendor.stream({"不该到这里"})});
      auto provider = vendor.make(server);
      std::string failure;
      try {
        stream_pieces(*provider);
      } catch (const QuotaExhaustedError& error) {
        failure = error.what();
      }
      EXPECT_EQ(failure.rfind(kQuotaExhaustedHead, 0), 0u) << failure;
      EXPECT_EQ(server.count(vendor.stream_path), 1u) << "a spent quota is never retried, nor sent down another path";
    }
  }
}

}  // namespace
}  // namespace vellumor::llm::limits_test
