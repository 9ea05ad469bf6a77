// A stream's opening refused by a rate limit or overload is tried again after
// the vendor's wait, on every provider, before any text reached the caller;
// a spent quota is not. An Anthropic stream that the service breaks off with
// an overload event is tried again while no text arrived, and after text
// ends cut off in Chinese, its text handed on once.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "fake_model_server/limits.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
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
       [](const std::vector<std::string>& pieces) {
         return Reply::sse(wire::chat_stream(pieces));
       }},
      {"Anthropic", Format::kAnthropic, "/v1/messages",
       [](const FakeModelServer& server) {
         return std::make_unique<AnthropicProvider>(settings_for(server, ""));
       },
       [](const std::vector<std::string>& pieces) {
         return Reply::sse(wire::anthropic_stream(pieces));
       }},
      {"Gemini", Format::kGemini, "/v1beta/models/fake-model:streamGenerateContent",
       [](const FakeModelServer& server) {
         return std::make_unique<GeminiProvider>(settings_for(server, "/v1beta"));
       },
       [](const std::vector<std::string>& pieces) {
         return Reply::sse(wire::gemini_stream(pieces));
       }},
  };
}

// Fault: no stream was ever retried, so one 429 or 529 at the opening of a
// chapter's stream failed the chapter.
TEST(ProviderLimitsTest, AStreamsRefusedOpeningIsRetriedAfterTheAskedWaitAndASpentQuotaIsNot) {
  for (const Vendor& vendor : vendors()) {
    SCOPED_TRACE(vendor.name);
    {
      FakeModelServer server;
      const Reply refusal =
          vendor.format == Format::kAnthropic
              ? limits::overloaded(1)
              : limits::rate_limited(vendor.format,
                                     vendor.format == Format::kGemini ? limits::Wait::kRetryInfo
                                                                      : limits::Wait::kRetryAfter,
                                     1);
      server.on("POST", vendor.stream_path, {refusal, vendor.stream({"前", "后"})});
      auto provider = vendor.make(server);
      EXPECT_EQ(joined(stream_pieces(*provider)), "前后");
      const auto requests = server.requests(vendor.stream_path);
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_GE(
          std::chrono::duration<double>(requests[1].received_at - requests[0].received_at).count(),
          1.0);
    }
    {
      FakeModelServer server;
      server.on("POST", vendor.stream_path,
                {limits::quota_spent(vendor.format), vendor.stream({"不该到这里"})});
      auto provider = vendor.make(server);
      std::string failure;
      try {
        stream_pieces(*provider);
      } catch (const QuotaExhaustedError& error) {
        failure = error.what();
      }
      EXPECT_EQ(failure.rfind(kQuotaExhaustedHead, 0), 0u) << failure;
      EXPECT_EQ(server.count(vendor.stream_path), 1u)
          << "a spent quota is never retried, nor sent down another path";
    }
  }
}

// Fault: an `overloaded_error` event before any text was read as an
// unusable answer ("模型返回的内容无法解析") after one immediate second try
// on the fallback path, and after text as the same; a 529 that never passed
// was tried six times over the two paths and told as a plain provider error.
TEST(ProviderLimitsTest, AnAnthropicStreamBrokenOffByOverloadIsRetriedOnlyBeforeAnyText) {
  const char* path = "/v1/messages";
  const auto provider_for = [](const FakeModelServer& server) {
    return AnthropicProvider(settings_for(server, ""));
  };
  {
    SCOPED_TRACE("overloaded before any text, then whole");
    FakeModelServer server;
    server.on("POST", path,
              {limits::overloaded_mid_stream({}), limits::overloaded_mid_stream({}),
               Reply::sse(wire::anthropic_stream({"前", "后"}))});
    auto provider = provider_for(server);
    EXPECT_EQ(joined(stream_pieces(provider)), "前后");
    EXPECT_EQ(server.count(path), 3u);
  }
  {
    SCOPED_TRACE("overloaded after text");
    FakeModelServer server;
    server.on(
        "POST", path,
        {limits::overloaded_mid_stream({"前半"}), Reply::sse(wire::anthropic_stream({"重来"}))});
    auto provider = provider_for(server);
    std::vector<std::string> pieces;
    std::string failure;
    try {
      provider.stream_generate(prompt(), domain::GenerationConfig(), [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
      });
    } catch (const AnswerCutOffError& cut) {
      EXPECT_EQ(cut.cause(), AnswerCutOffError::Cause::kOverloaded);
      EXPECT_EQ(cut.partial_text(), "前半");
      failure = cut.what();
    }
    EXPECT_EQ(failure, kAnswerOverloadedText);
    EXPECT_EQ(joined(pieces), "前半") << "the text is handed on once";
    EXPECT_EQ(server.count(path), 1u);
  }
  for (const bool mid_stream : {true, false}) {
    SCOPED_TRACE(mid_stream ? "overloaded inside every stream" : "529 at every opening");
    FakeModelServer server;
    server.on("POST", path, [mid_stream](const fake_model::RecordedRequest&) {
      return mid_stream ? limits::overloaded_mid_stream({}) : limits::overloaded(0);
    });
    auto provider = provider_for(server);
    std::string failure;
    try {
      stream_pieces(provider);
    } catch (const RateLimitedError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure.rfind(kRateLimitedHead, 0), 0u) << failure;
    EXPECT_NE(failure.find("HTTP 529"), std::string::npos) << failure;
    EXPECT_NE(failure.find("Overloaded"), std::string::npos) << "the vendor's words: " << failure;
    EXPECT_EQ(failure.find('{'), std::string::npos) << failure;
    // Bounded: the stream's own retries, never again down the fallback path.
    EXPECT_EQ(server.count(path), 3u);
  }
}

}  // namespace
}  // namespace vellumor::llm::limits_test
