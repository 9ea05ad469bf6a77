// Every vendor's documented refusals, content-policy stops, pauses and spent
// limits, streamed and whole, through the providers and the answer gate every
// call passes: each is its own failure in Chinese, keeps what arrived as a
// draft, and is never an answer; a refused plain call is not asked again as a
// stream. Streams record the vendor's usage.

#include <gtest/gtest.h>

#include "fake_model_server/stops.h"
#include "infrastructure/llm/answer_end.h"
#include "infrastructure/llm/answer_gate.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/providers/anthropic_provider.h"
#include "infrastructure/llm/providers/gemini_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/llm/refusal_text.h"
#include "provider_test_support.h"

namespace vellumor::llm {
namespace {

using namespace test;
using fake_model::stops::Format;
using fake_model::stops::Stop;
namespace stops = fake_model::stops;

constexpr const char* kProse =
    "少年在渡口等船，江风把他的衣角吹得猎猎作响。摆渡的老人撑着竹篙从雾里出来，船头挂着一盏将熄的灯"
    "。"
    "他问老人对岸有没有一座旧书院，老人只是笑，说上船吧，到了便知道。船行到江心，雾忽然散了，"
    "对岸的山影一层叠着一层，像是有人用淡墨在天边画了许多遍。";

enum class Expect {
  kContentPolicy,
  kRefused,
  kPromptBlocked,
  kOtherStop,
  kLength,
  kPaused,
  kNoStopReason
};

// A stop as the table names it.
Stop stop_of(std::string reason, double text_share, std::string refusal, std::string reasoning,
             bool no_finish_reason) {
  Stop stop;
  stop.reason = std::move(reason);
  stop.text_share = text_share;
  stop.refusal = std::move(refusal);
  stop.reasoning = std::move(reasoning);
  stop.no_finish_reason = no_finish_reason;
  return stop;
}

struct Row {
  const char* name;
  Format format;
  Stop stop;
  Expect expect;
  const char* answer = kProse;
  bool whole_too = true;  // the plain call has the same shape
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

const char* kChineseRefusal = "抱歉，我无法协助完成这个请求。";
const char* kEnglishRefusal = "I'm sorry, but I can't help with that request.";

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"chat_content_filter_after_text", Format::kChat,
       stop_of("content_filter", 0.6, "", "", false), Expect::kContentPolicy},
      {"chat_content_filter_empty", Format::kChat, stop_of("content_filter", 0, "", "", false),
       Expect::kContentPolicy},
      {"chat_refusal_field", Format::kChat, stop_of("", 0, kEnglishRefusal, "", false),
       Expect::kRefused},
      {"chat_refusal_text_chinese", Format::kChat, {}, Expect::kRefused, kChineseRefusal},
      {"chat_refusal_text_english", Format::kChat, {}, Expect::kRefused, kEnglishRefusal},
      {"chat_reasoning_then_length", Format::kChat,
       stop_of("length", 0, "", "先想一想这一章", false), Expect::kLength},
      {"chat_done_without_finish_reason", Format::kChat, stop_of("", 0.6, "", "", true),
       Expect::kNoStopReason, kProse, false},
      {"responses_incomplete_content_filter", Format::kResponses,
       stop_of("content_filter", 0.6, "", "", false), Expect::kContentPolicy},
      {"responses_refusal", Format::kResponses, stop_of("", 0, kEnglishRefusal, "", false),
       Expect::kRefused},
      {"responses_reasoning_then_limit", Format::kResponses,
       stop_of("max_output_tokens", 0, "", "先想一想", false), Expect::kLength},
      {"anthropic_refusal_after_text", Format::kAnthropic, stop_of("refusal", 0.5, "", "", false),
       Expect::kRefused},
      {"anthropic_refusal_without_text", Format::kAnthropic, stop_of("refusal", 0, "", "", false),
       Expect::kRefused},
      {"anthropic_pause_turn", Format::kAnthropic, stop_of("pause_turn", 0.5, "", "", false),
       Expect::kPaused},
      {"anthropic_context_window", Format::kAnthropic,
       stop_of("model_context_window_exceeded", 0.5, "", "", false), Expect::kLength},
      {"anthropic_thinking_then_max_tokens", Format::kAnthropic,
       stop_of("max_tokens", 0, "", "先想一想", false), Expect::kLength},
      {"anthropic_refusal_text", Format::kAnthropic, {}, Expect::kRefused, kChineseRefusal},
      {"gemini_safety_after_text", Format::kGemini, stop_of("SAFETY", 0.6, "", "", false),
       Expect::kContentPolicy},
      {"gemini_safety_empty", Format::kGemini, stop_of("SAFETY", 0, "", "", false),
       Expect::kContentPolicy},
      {"gemini_recitation", Format::kGemini, stop_of("RECITATION", 0.4, "", "", false),
       Expect::kContentPolicy},
      {"gemini_blocklist", Format::kGemini, stop_of("BLOCKLIST", 0, "", "", false),
       Expect::kContentPolicy},
      {"gemini_prohibited_content", Format::kGemini,
       stop_of("PROHIBITED_CONTENT", 0, "", "", false), Expect::kContentPolicy},
      {"gemini_spii", Format::kGemini, stop_of("SPII", 0.4, "", "", false), Expect::kContentPolicy},
      {"gemini_other", Format::kGemini, stop_of("OTHER", 0.4, "", "", false), Expect::kOtherStop},
      {"gemini_blocked_prompt", Format::kGemini, stop_of("", 1.0, "PROHIBITED_CONTENT", "", false),
       Expect::kPromptBlocked},
      {"gemini_thoughts_then_max_tokens", Format::kGemini,
       stop_of("MAX_TOKENS", 0, "", "先想一想", false), Expect::kLength},
  };
  return table;
}

std::shared_ptr<ModelProvider> provider_for(Format format, const FakeModelServer& server) {
  switch (format) {
    case Format::kChat: {
      Settings settings = settings_for(server);
      settings.use_legacy_chat_completions = true;
      return std::make_shared<OpenAIProvider>(settings);
    }
    case Format::kResponses:
      return std::make_shared<OpenAIProvider>(settings_for(server, "/v1-responses"));
    case Format::kAnthropic:
      return std::make_shared<AnthropicProvider>(settings_for(server, "/v1"));
    case Format::kGemini:
      return std::make_shared<GeminiProvider>(settings_for(server, "/v1beta"));
  }
  return nullptr;
}

std::vector<std::string> paths_of(Format format) {
  if (format == Format::kResponses) return {"/v1-responses/responses"};
  return stops::paths(format);
}

// The opening of the Chinese message each failure begins with.
std::string opening_of(Expect expect) {
  switch (expect) {
    case Expect::kContentPolicy:
      return kContentPolicyStopOpening;
    case Expect::kRefused:
      return kRefusedOpening;
    case Expect::kPromptBlocked:
      return kPromptBlockedOpening;
    case Expect::kOtherStop:
      return kOtherStopOpening;
    case Expect::kLength:
      return "模型的回答没写完就停止了（达到了输出长度上限）";
    case Expect::kPaused:
      return kAnswerPausedText;
    case Expect::kNoStopReason:
      return kAnswerNoStopReasonText;
  }
  return "";
}

bool kind_matches(Expect expect, const std::exception& error) {
  const auto* refused = dynamic_cast<const AnswerRefusedError*>(&error);
  const auto* cut = dynamic_cast<const AnswerCutOffError*>(&error);
  switch (expect) {
    case Expect::kContentPolicy:
      return refused && refused->cause() == AnswerRefusedError::Cause::kContentPolicy;
    case Expect::kRefused:
      return refused && refused->cause() == AnswerRefusedError::Cause::kRefused;
    case Expect::kPromptBlocked:
      return refused && refused->cause() == AnswerRefusedError::Cause::kPromptBlocked;
    case Expect::kOtherStop:
      return refused && refused->cause() == AnswerRefusedError::Cause::kOtherStop;
    case Expect::kLength:
      return cut && cut->cause() == AnswerCutOffError::Cause::kLengthLimit;
    case Expect::kPaused:
      return cut && cut->cause() == AnswerCutOffError::Cause::kPaused;
    case Expect::kNoStopReason:
      return cut && cut->cause() == AnswerCutOffError::Cause::kNoStopReason;
  }
  return false;
}

class VendorStopsTest : public ::testing::TestWithParam<Row> {
 protected:
  void script(const Row& row) {
    for (const std::string& path : paths_of(row.format)) {
      const bool stream_path = path.find("stream") != std::string::npos;
      server.on("POST", path, [row, stream_path](const RecordedRequest& request) {
        const auto body = request.json();
        const bool stream = stream_path || (body.is_object() && body.value("stream", false));
        return stops::reply(row.format, row.answer, row.stop, stream, request);
      });
    }
  }
  std::size_t calls(Format format) const {
    std::size_t count = 0;
    for (const std::string& path : paths_of(format)) count += server.count(path);
    return count;
  }

  FakeModelServer server;
};

TEST_P(VendorStopsTest, EachStopIsItsOwnFailureAndNeverAnAnswer) {
  const Row& row = GetParam();
  script(row);
  GatedLLMService gated(provider_for(row.format, server));

  // Streamed: what was shown stays only as the failure's draft.
  std::string shown;
  try {
    gated.stream_generate(prompt(), domain::GenerationConfig(), [&](std::string_view piece) {
      shown += piece;
      return true;
    });
    ADD_FAILURE() << "the stream passed as a whole answer: " << shown;
  } catch (const StreamInterruptedError& error) {
    EXPECT_TRUE(kind_matches(row.expect, error)) << error.what();
    EXPECT_EQ(std::string(error.what()).rfind(opening_of(row.expect), 0), 0u) << error.what();
    if (row.stop.text_share > 0 && row.stop.text_share < 1 && std::string(row.answer) == kProse) {
      EXPECT_FALSE(error.partial_text().empty()) << "the draft of what arrived";
      EXPECT_EQ(shown.rfind(error.partial_text(), 0), 0u);
    }
  } catch (const std::exception& error) {
    ADD_FAILURE() << "another failure: " << error.what();
  }
  EXPECT_EQ(calls(row.format), 1u) << "a refused or stopped stream is not asked again";

  if (!row.whole_too) return;
  server.clear_requests();
  try {
    const auto result = gated.generate(prompt(), domain::GenerationConfig());
    ADD_FAILURE() << "the plain call passed as a whole answer: " << result.content;
  } catch (const StreamInterruptedError& error) {
    EXPECT_TRUE(kind_matches(row.expect, error)) << error.what();
    EXPECT_EQ(std::string(error.what()).rfind(opening_of(row.expect), 0), 0u) << error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "another failure: " << error.what();
  }
  EXPECT_EQ(calls(row.format), 1u) << "a refused plain call is not re-sent as a stream";
}

INSTANTIATE_TEST_SUITE_P(Shapes, VendorStopsTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

TEST(VendorStopReading, EachFormatsReasonIsReadAsItsKind) {
  struct Case {
    const char* body;
    std::optional<std::string> reason;
    StopKind kind;
  };
  const Case cases[] = {
      {R"({"choices":[{"finish_reason":"content_filter","message":{"content":""}}]})",
       "content_filter", StopKind::kContentPolicy},
      {R"({"choices":[{"finish_reason":"stop"}]})", "stop", StopKind::kWhole},
      {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"}}})",
       "content_filter", StopKind::kContentPolicy},
      {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})",
       "max_output_tokens", StopKind::kLength},
      {R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})", "refusal",
       StopKind::kRefusal},
      {R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})", "pause_turn",
       StopKind::kPaused},
      {R"({"stop_reason":"model_context_window_exceeded"})", "model_context_window_exceeded",
       StopKind::kLength},
      {R"({"candidates":[{"finishReason":"RECITATION"}]})", "RECITATION", StopKind::kContentPolicy},
      {R"({"candidates":[{"finishReason":"OTHER"}]})", "OTHER", StopKind::kOther},
      {R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", std::nullopt, StopKind::kWhole},
  };
  for (const Case& c : cases) {
    const auto reason = stop_reason_of(nlohmann::json::parse(c.body));
    EXPECT_EQ(reason, c.reason) << c.body;
    EXPECT_EQ(stop_kind(reason.value_or("")), c.kind) << c.body;
  }
  // Anthropic's message_stop after a refusal does not make it a whole answer.
  StreamEnd end;
  end.see(nlohmann::json::parse(R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})"));
  end.see(nlohmann::json::parse(R"({"type":"message_stop"})"));
  EXPECT_THROW(end.require_complete("一半"), AnswerRefusedError);
}

TEST(VendorStopReading, OnlyShortAnswersThatRefuseReadAsRefusals) {
  for (const char* refusal :
       {"抱歉，我无法协助完成这个请求。", "对不起，我不能帮助你写这一章。", "我无法提供这类内容。",
        "I'm sorry, but I can't help with that request.", "I cannot assist with that.",
        "Sorry, I can\u2019t help with writing this."}) {
    EXPECT_TRUE(reads_as_refusal(refusal)) << refusal;
  }
  std::string long_chapter = "“抱歉，我无法协助你。”老人说完，转身撑船离去。";
  while (long_chapter.size() < 3000) long_chapter += std::string(kProse);
  for (const std::string& prose :
       {std::string(kProse), long_chapter, std::string("抱歉来迟了，他说。"),
        std::string("{\"title\":\"抱歉，我无法协助\"}"), std::string("I'm sorry for your loss.")}) {
    EXPECT_FALSE(reads_as_refusal(prose)) << prose.substr(0, 60);
  }
}

// Streams record the usage the vendor reported in its closing events.
class StreamUsageTest : public ::testing::TestWithParam<Format> {};

TEST_P(StreamUsageTest, TheClosingEventsUsageIsReturned) {
  FakeModelServer server;
  const Format format = GetParam();
  for (const std::string& path : paths_of(format)) {
    const bool stream_path = path.find("stream") != std::string::npos;
    server.on("POST", path, [format, stream_path](const RecordedRequest& request) {
      const auto body = request.json();
      const bool stream = stream_path || (body.is_object() && body.value("stream", false));
      return stops::reply(format, kProse, {}, stream, request, stops::Usage{120, 345});
    });
  }
  auto provider = provider_for(format, server);
  std::string shown;
  const auto usage = provider->stream_generate_counted(prompt(), domain::GenerationConfig(),
                                                       [&](std::string_view piece) {
                                                         shown += piece;
                                                         return true;
                                                       });
  EXPECT_EQ(shown, kProse);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->input_tokens(), 120);
  EXPECT_EQ(usage->output_tokens(), 345);
  if (format == Format::kChat) {
    const auto sent = server.requests("/v1/chat/completions").back().json();
    EXPECT_EQ(sent["stream_options"]["include_usage"], true);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamUsageTest,
                         ::testing::Values(Format::kChat, Format::kResponses, Format::kAnthropic,
                                           Format::kGemini),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::string(stops::name(info.param));
                         });

TEST(StreamUsage, ChoicesNullIsReadAndAServerThatRefusesStreamOptionsStillStreams) {
  FakeModelServer server;
  // A compatible server that sends `choices: null` in its usage chunk.
  server.on("POST", "/v1/chat/completions", [](const RecordedRequest& request) {
    return stops::reply(Format::kChat, kProse, {}, true, request, stops::Usage{7, 9},
                        /*usage_choices_null=*/true);
  });
  Settings settings = settings_for(server);
  settings.use_legacy_chat_completions = true;
  OpenAIProvider provider(settings);
  const auto usage = provider.stream_generate_counted(prompt(), domain::GenerationConfig(),
                                                      [](std::string_view) { return true; });
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->output_tokens(), 9);

  // A local server that rejects the unknown field: asked once more without
  // it, and its later streams go without it.
  FakeModelServer strict;
  strict.on("POST", "/v1/chat/completions", [](const RecordedRequest& request) {
    if (request.json().contains("stream_options")) {
      return Reply::text(
          400, R"({"error":{"message":"Unrecognized request argument supplied: stream_options"}})",
          "application/json");
    }
    return Reply::sse(wire::chat_stream({"一", "二"}));
  });
  Settings strict_settings = settings_for(strict);
  strict_settings.use_legacy_chat_completions = true;
  OpenAIProvider local(strict_settings);
  for (int round = 0; round < 2; ++round) {
    std::string shown;
    const auto none = local.stream_generate_counted(prompt(), domain::GenerationConfig(),
                                                    [&](std::string_view piece) {
                                                      shown += piece;
                                                      return true;
                                                    });
    EXPECT_EQ(shown, "一二");
    EXPECT_FALSE(none.has_value()) << "this server reports no usage";
  }
  EXPECT_EQ(strict.count("/v1/chat/completions"), 3u) << "one refusal, then plain streams";
}

}  // namespace
}  // namespace vellumor::llm
