/*
 * Runs the OpenAI provider against a local fake HTTP server and checks both the requests it sends
 * and the text, usage or error it returns. A test scripts replies per path with server.on; they
 * are served in call order and the last one repeats, so the order of provider calls matters. The
 * provider tries the Responses endpoint first and may switch to Chat Completions, and that choice,
 * like the downgrade from json_schema to json_object, is remembered per base URL across provider
 * objects. Streaming tests turn on whether text has already reached the caller when a failure
 * comes.
 */
#include "infrastructure/llm/providers/openai_provider.h"

#include <gtest/gtest.h>

#include <thread>

#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/providers/openai_content.h"
#include "provider_test_support.h"
#include "support/scoped_env.h"

namespace vellumor::llm {
namespace {

using namespace test;
using domain::GenerationConfig;
using nlohmann::json;
using nlohmann::ordered_json;

// Each test gets its own server, so its base URL is new to the process-wide
// fallback memory.
class OpenAIProviderTest : public ::testing::Test {
 protected:
  FakeModelServer server;

  Settings settings() { return settings_for(server); }

  // Turns a thrown std::exception into its text so that a test can compare messages in one
  // expression. A call that succeeds yields "(no error)", which matches none of the expected
  // messages and so fails the comparison.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  }
};

// Covers the plain Responses request from end to end. The two parts come back trimmed and joined
// by a newline: " 第一段 " and "第二段" become "第一段\n第二段". The profile's extra header, query and body
// fields must all reach the wire.
TEST_F(OpenAIProviderTest, GenerateReadsResponsesMessageParts) {
  server.on("POST", "/v1/responses",
            {Reply::json(wire::responses_answer({" 第一段 ", "第二段"}, 12, 7))});
  auto config_settings = settings();
  config_settings.extra_headers = {{"X-Trace", "on"}};
  config_settings.extra_query = {{"api-version", "2024"}};
  config_settings.extra_body = {{"store", false}};
  OpenAIProvider provider(config_settings);

  auto result = provider.generate(prompt(), GenerationConfig("", 4096, 0.3));

  EXPECT_EQ(result.content, "第一段\n第二段");
  EXPECT_EQ(result.token_usage, domain::TokenUsage(12, 7));
  auto sent = server.requests("/v1/responses").at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test-0123456789");
  EXPECT_EQ(sent.header("X-Trace"), "on");
  EXPECT_EQ(sent.query_value("api-version"), "2024");
  auto body = sent.json();
  EXPECT_EQ(body["model"], "fake-model");
  EXPECT_EQ(body["instructions"], "系统说明");
  EXPECT_EQ(body["input"], json::parse(R"([{"role":"user","content":"用户请求"}])"));
  // The config above asks for 4096, yet 16000 is what must be sent, so the caller's number is not
  // passed through as it stands.
  EXPECT_EQ(body["max_output_tokens"], 16000);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
  EXPECT_EQ(body["store"], false);
  // A plain request leaves the field out altogether; sending it as false would fail here.
  EXPECT_FALSE(body.contains("stream"));
}

// The memory belongs to the base URL and not to the provider object, which is why a second
// provider is built here and not a second call made on the first.
TEST_F(OpenAIProviderTest, ResponsesRefusedWith404FallsBackAndIsRemembered) {
  server.on("POST", "/v1/responses", {Reply::json(wire::error_body("not here"), 404)});
  server.on("POST", "/v1/chat/completions", {Reply::json(wire::chat_answer("聊天回答", 5, 3))});

  OpenAIProvider first(settings());
  auto result = first.generate(prompt(), GenerationConfig());
  EXPECT_EQ(result.content, "聊天回答");
  EXPECT_EQ(result.token_usage, domain::TokenUsage(5, 3));
  EXPECT_TRUE(openai_chat_fallback_contains(server.base_url() + "/v1"));

  // Another provider for the same base URL goes straight to Chat Completions.
  OpenAIProvider second(settings());
  second.generate(prompt(), GenerationConfig());
  // The first provider posts to Responses once, is refused and posts to chat; the second posts to
  // chat only. That makes 1 and 2; a forgotten fallback would give 2 and 2.
  EXPECT_EQ(server.count("/v1/responses"), 1u);
  EXPECT_EQ(server.count("/v1/chat/completions"), 2u);
  auto body = server.requests("/v1/chat/completions").at(0).json();
  EXPECT_EQ(
      body["messages"],
      json::parse(
          R"([{"role":"system","content":"系统说明"},{"role":"user","content":"用户请求"}])"));
  EXPECT_EQ(body["max_tokens"], 16000);
}

// Both the plain and the streamed path are tried, because each chooses its endpoint. The replies
// are queued as JSON, then event stream, so generate has to run before stream_pieces.
TEST_F(OpenAIProviderTest, LegacyProfileNeverAsksResponses) {
  server.on("POST", "/v1/chat/completions",
            {Reply::json(wire::chat_answer("ok")), Reply::sse(wire::chat_stream({"ok"}))});
  auto legacy = settings();
  legacy.use_legacy_chat_completions = true;
  OpenAIProvider provider(legacy);
  provider.generate(prompt(), GenerationConfig());
  EXPECT_EQ(joined(stream_pieces(provider)), "ok");
  EXPECT_EQ(server.count("/v1/responses"), 0u);
}

// A refusal with a known status other than 400/404 must not switch the base
// URL to Chat Completions even when its text quotes "400".
TEST_F(OpenAIProviderTest, StatusDecidesFallbackNotMessageText) {
  // The only Responses reply is a 401 whose text contains "400" twice, so a fallback that searched
  // the message would be caught by the two checks at the end.
  server.on("POST", "/v1/responses", {Reply::json(wire::error_body("quota 400 of 400 used"), 401)});
  OpenAIProvider provider(settings());
  auto message = error_of([&] { provider.generate(prompt(), GenerationConfig()); });
  EXPECT_EQ(message.rfind("Failed to generate text: HTTP 401: ", 0), 0u) << message;
  EXPECT_EQ(server.count("/v1/chat/completions"), 0u);
  EXPECT_FALSE(openai_chat_fallback_contains(server.base_url() + "/v1"));
}

TEST_F(OpenAIProviderTest, GenerateFailures) {
  struct Row {
    const char* name;
    Reply responses;
    Reply chat;
    std::string message;
  };
  // In the first row Responses succeeds but holds no text, and that is final: the scripted chat
  // answer would turn the error into a success if it were asked for. In the second row the same
  // empty chat reply serves both the plain call and the streamed retry, so the empty-answer error
  // appears only after both.
  const Row rows[] = {
      {"only reasoning items, no fallback",
       Reply::json(
           {{"output", json::array({{{"type", "reasoning"}, {"summary", json::array()}}})}}),
       Reply::json(wire::chat_answer("unused")), kEmptyAnswerText},
      {"chat empty without and with streaming", Reply::json(wire::error_body("x"), 404),
       Reply::json(wire::chat_answer("")), kEmptyAnswerText},
      {"chat server error", Reply::json(wire::error_body("x"), 404), Reply::text(500, "boom"),
       "Failed to generate text: HTTP 500: boom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A server per row, since a 404 on Responses is remembered for its base URL and would make
    // later rows skip that endpoint.
    FakeModelServer own;
    own.on("POST", "/v1/responses", {row.responses});
    own.on("POST", "/v1/chat/completions", {row.chat});
    OpenAIProvider provider(settings_for(own));
    EXPECT_EQ(error_of([&] { provider.generate(prompt(), GenerationConfig()); }), row.message);
  }
}

// The two settings are checked at different moments: a missing key makes the constructor throw,
// while a missing model is reported only by generate. A model of one space counts as missing.
TEST_F(OpenAIProviderTest, ConstructionAndModelErrors) {
  auto keyless = settings();
  keyless.api_key.reset();
  EXPECT_EQ(error_of([&] { OpenAIProvider provider(keyless); }),
            "API key is required for OpenAIProvider");

  auto modelless = settings();
  modelless.default_model = " ";
  OpenAIProvider provider(modelless);
  EXPECT_EQ(error_of([&] { provider.generate(prompt(), GenerationConfig()); }),
            "OpenAI 兼容：未配置模型 ID。请在 LLM "
            "控制台当前激活配置中填写「模型名」，或设置相应的环境变量后重新加载。");
  // Neither failure may cost a request; the model check comes before anything is sent, on either
  // endpoint.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(OpenAIProviderTest, RefusedJsonSchemaIsRetriedAsJsonObjectAndRemembered) {
  server.on("POST", "/v1/responses", {Reply::json(wire::error_body("x"), 404)});
  server.on("POST", "/v1/chat/completions",
            {Reply::json(wire::error_body("json_schema unsupported"), 400),
             Reply::json(wire::chat_answer("{}"))});
  const ordered_json schema_format = {
      {"type", "json_schema"}, {"json_schema", {{"name", "x"}, {"schema", {{"type", "object"}}}}}};
  OpenAIProvider provider(settings());

  provider.generate(prompt(), GenerationConfig("", 16000, 1.0, schema_format));
  provider.generate(prompt(), GenerationConfig("", 16000, 1.0, schema_format));

  auto sent = server.requests("/v1/chat/completions");
  // Two generate calls make three chat requests: the schema is refused with 400, the same call
  // retries with json_object, and the second call starts with json_object because the refusal was
  // remembered.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].json()["response_format"]["type"], "json_schema");
  EXPECT_EQ(sent[1].json()["response_format"], json({{"type", "json_object"}}));
  EXPECT_EQ(sent[2].json()["response_format"], json({{"type", "json_object"}}));
  EXPECT_TRUE(openai_schema_downgrade_contains(server.base_url() + "/v1"));
}

// A successful chat reply with null content is not yet a failure: the provider asks again with
// stream set and joins the pieces, "流式" and "补全", into one answer. The usage expected on this path
// is zero for both counts.
TEST_F(OpenAIProviderTest, EmptyChatContentIsAggregatedFromAStream) {
  server.on("POST", "/v1/responses", {Reply::json(wire::error_body("x"), 404)});
  server.on(
      "POST", "/v1/chat/completions",
      {Reply::json(wire::chat_answer(nullptr)), Reply::sse(wire::chat_stream({"流式", "补全"}))});
  OpenAIProvider provider(settings());
  auto result = provider.generate(prompt(), GenerationConfig());
  EXPECT_EQ(result.content, "流式补全");
  EXPECT_EQ(result.token_usage, domain::TokenUsage(0, 0));
  EXPECT_EQ(server.requests("/v1/chat/completions").at(1).json()["stream"], true);
}

TEST(OpenAIContentTest, NormalisesChatContentShapes) {
  struct Row {
    const char* name;
    json content;
    std::string text;
  };
  // Parts are trimmed and blank ones dropped before joining, so "a", " ", "b" gives "a\nb" with no
  // empty line between. A part without a type still counts as text, while thinking and refusal
  // parts add nothing.
  const Row rows[] = {
      {"absent", nullptr, ""},
      {"text trimmed", " 答 ", "答"},
      {"thinking part skipped",
       json::parse(
           R"([{"type":"thinking","text":"想"},{"type":"text","text":"答"},{"type":"Refusal","text":"拒"}])"),
       "答"},
      {"parts joined",
       json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":" "},{"text":"b"}])"),
       "a\nb"},
      {"number", 42, "42"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(openai::normalize_chat_completion_content(row.content), row.text);
  }
}

TEST_F(OpenAIProviderTest, StreamsResponsesEvents) {
  server.on("POST", "/v1/responses", {Reply::sse(wire::responses_stream({"甲", "乙", "丙"}))});
  OpenAIProvider provider(settings());
  // Each delta must reach the sink as its own piece; comparing the joined text would not notice
  // pieces merged or held back.
  EXPECT_EQ(stream_pieces(provider), (std::vector<std::string>{"甲", "乙", "丙"}));
  auto sent = server.requests("/v1/responses").at(0);
  EXPECT_EQ(sent.json()["stream"], true);
  EXPECT_EQ(sent.header("Accept"), "text/event-stream");
}

// The 404 comes before the sink has received anything, so the switch to chat cannot repeat text.
// The fallback is remembered just as it is after a plain call.
TEST_F(OpenAIProviderTest, StreamFallsBackBeforeTheFirstPiece) {
  server.on("POST", "/v1/responses", {Reply::json(wire::error_body("x"), 404)});
  server.on("POST", "/v1/chat/completions", {Reply::sse(wire::chat_stream({"a", "b"}))});
  OpenAIProvider provider(settings());
  EXPECT_EQ(joined(stream_pieces(provider)), "ab");
  EXPECT_TRUE(openai_chat_fallback_contains(server.base_url() + "/v1"));
}

// Without an HTTP status the failure's text decides: a gateway that answers
// the Responses stream with an error event before any text falls back too.
TEST_F(OpenAIProviderTest, GatewayErrorEventBeforeTextFallsBackByItsMessage) {
  server.on(
      "POST", "/v1/responses",
      {Reply::sse(
          {R"(data: {"type":"error","message":"INVALID_ARGUMENT: responses not offered"})"})});
  server.on("POST", "/v1/chat/completions", {Reply::sse(wire::chat_stream({"c", "d"}))});
  OpenAIProvider provider(settings());
  EXPECT_EQ(joined(stream_pieces(provider)), "cd");
  EXPECT_TRUE(openai_chat_fallback_contains(server.base_url() + "/v1"));
}

// A Responses stream that breaks after text went out must not be followed by
// a second whole answer from Chat Completions; the caller gets a failure that
// carries the text it already received.
TEST_F(OpenAIProviderTest, StreamBrokenAfterTextFailsWithThePartialText) {
  auto events = wire::responses_stream({"前半"});
  events.resize(5);  // up to the first text delta
  Reply broken = Reply::sse(events);
  // The message names 400 on purpose: before any text, such wording could lead to a fallback. Here
  // "前半" has already been delivered, and that must outweigh what the message says.
  broken.pieces.push_back("data: {\"type\":\"error\",\"message\":\"upstream 400\"}\n\n");
  server.on("POST", "/v1/responses", {broken});
  server.on("POST", "/v1/chat/completions", {Reply::sse(wire::chat_stream({"另一个回答"}))});
  OpenAIProvider provider(settings());

  std::vector<std::string> pieces;
  try {
    provider.stream_generate(prompt(), GenerationConfig(), [&](std::string_view piece) {
      pieces.emplace_back(piece);
      return true;
    });
    FAIL() << "no error";
  } catch (const StreamInterruptedError& error) {
    EXPECT_EQ(error.partial_text(), "前半");
    EXPECT_EQ(std::string(error.what()), "Failed to stream text: stream interrupted: upstream 400");
  }
  // The sink's pieces and the error's partial text must agree, so a caller can rely on either to
  // know what was delivered.
  EXPECT_EQ(pieces, std::vector<std::string>{"前半"});
  EXPECT_EQ(server.count("/v1/chat/completions"), 0u);
}

TEST_F(OpenAIProviderTest, StreamFailures) {
  Reply dropped = Reply::sse(wire::chat_stream({"半"}));
  // Without its last piece, and with the connection broken after the rest, the stream delivers "半"
  // but never ends properly. That must count as an interruption, not as a short but complete
  // answer.
  dropped.pieces.pop_back();
  dropped.break_after_pieces = true;
  struct Row {
    const char* name;
    Reply chat;
    bool interrupted;
    std::string prefix;
  };
  const Row rows[] = {
      // An empty answer passed on as a success could replace a chapter with nothing.
      {"no text at all", Reply::sse({"data: [DONE]"}), false, kEmptyAnswerText},
      {"connection dropped after text", dropped, true,
       "Failed to stream text: stream interrupted: "},
      {"status error", Reply::text(503, "busy"), false, "Failed to stream text: HTTP 503: busy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeModelServer own;
    own.on("POST", "/v1/chat/completions", {row.chat});
    auto legacy = settings_for(own);
    legacy.use_legacy_chat_completions = true;
    OpenAIProvider provider(legacy);
    // The interrupted error is caught ahead of the general one, and both handlers check the row's
    // flag. A failure before any text that claims to be an interruption, or the reverse, therefore
    // fails the test even when its message fits.
    try {
      stream_pieces(provider);
      ADD_FAILURE() << "no error";
    } catch (const StreamInterruptedError& error) {
      EXPECT_TRUE(row.interrupted);
      EXPECT_EQ(std::string(error.what()).rfind(row.prefix, 0), 0u) << error.what();
      EXPECT_EQ(error.partial_text(), "半");
    } catch (const std::runtime_error& error) {
      EXPECT_FALSE(row.interrupted);
      EXPECT_EQ(std::string(error.what()).rfind(row.prefix, 0), 0u) << error.what();
    }
  }
}

// The profile's request limit caps a plain answer; a streamed chapter may run
// longer as long as its pieces keep coming.
TEST_F(OpenAIProviderTest, RequestLimitCapsPlainAnswersNotStreamsThatKeepFlowing) {
  Reply slow_answer = Reply::json(wire::chat_answer("迟"));
  // The body is sent as a piece so that the delay applies to it: the answer needs about 2 seconds
  // against a limit of 1.
  slow_answer.pieces = {slow_answer.body};
  slow_answer.piece_delay_ms = 2000;
  server.on(
      "POST", "/v1/chat/completions",
      {Reply::sse(wire::chat_stream({"1", "2", "3", "4", "5", "6", "7", "8"}), 250), slow_answer});
  auto limited = settings();
  limited.use_legacy_chat_completions = true;
  limited.timeout_seconds = 1;
  OpenAIProvider provider(limited);
  // The stream has to run first, as its reply is first in the queue. Eight pieces 250 ms apart
  // take about 2 seconds, twice the limit, but no single gap comes near it.
  EXPECT_EQ(joined(stream_pieces(provider)), "12345678");
  EXPECT_NE(error_of([&] { provider.generate(prompt(), GenerationConfig()); }).find("timed out"),
            std::string::npos);
}

// A sink that declines more text is a normal end: no exception may escape, and pieces 3 and 4 must
// not be delivered.
TEST_F(OpenAIProviderTest, SinkStopEndsTheStreamQuietly) {
  server.on("POST", "/v1/responses",
            {Reply::sse(wire::responses_stream({"1", "2", "3", "4"}), /*piece_delay_ms=*/5)});
  OpenAIProvider provider(settings());
  EXPECT_EQ(stream_pieces(provider, GenerationConfig(), /*stop_after=*/2),
            (std::vector<std::string>{"1", "2"}));
}

TEST_F(OpenAIProviderTest, CancelTokenStopsASlowStream) {
  // The 400 ms between pieces leaves time for the cancel, made at the first piece, to take effect
  // before the second arrives. Shorter gaps could let "2" through and make the test unreliable.
  server.on("POST", "/v1/responses",
            {Reply::sse(wire::responses_stream({"1", "2", "3", "4", "5", "6"}), 400)});
  OpenAIProvider provider(settings());
  const auto stream = stream_cancelled_at_first_piece(provider, std::make_shared<CancelToken>());
  EXPECT_TRUE(stream.cancelled);
  EXPECT_EQ(stream.pieces, std::vector<std::string>{"1"});
}

TEST_F(OpenAIProviderTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    // A request that honoured any of these would go to port 9 rather than to the fake server, and
    // "direct" would not come back.
    env.set(name, "http://127.0.0.1:9");
  }
  server.on("POST", "/v1/responses", {Reply::json(wire::responses_answer({"direct"}))});
  OpenAIProvider provider(settings());
  EXPECT_EQ(provider.generate(prompt(), GenerationConfig()).content, "direct");
}

}  // namespace
}  // namespace vellumor::llm
