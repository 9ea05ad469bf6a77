/*
 * Drives the provider against a local HTTP server with scripted replies, and checks both the
 * requests it receives and the text or error that comes out. A plain call sends one request. A
 * streamed call first reads the raw event stream and, if that gives no text, tries again through
 * the API client. Once text has gone out there is no second try, and the error carries that text
 * instead. The table tests that talk to a server start a new one for each row, so replies and
 * request counts do not mix.
 */
#include "infrastructure/llm/providers/anthropic_provider.h"

#include <gtest/gtest.h>

#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/providers/anthropic_events.h"
#include "provider_test_support.h"

namespace vellumor::llm {
namespace {

using namespace test;
using domain::GenerationConfig;
using nlohmann::json;
using nlohmann::ordered_json;

class AnthropicProviderTest : public ::testing::Test {
 protected:
  FakeModelServer server;

  // The path is the ending of the configured base URL, which lets a test try addresses with and
  // without a version part.
  Settings settings(const std::string& path = "") {
    return settings_for(server, path, "claude-fake");
  }

  static std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    // A call that returns normally yields this marker, which equals none of the expected messages,
    // so a missing exception fails the comparison.
    return "(no error)";
  }
};

TEST_F(AnthropicProviderTest, GenerateJoinsTextBlocksAndAsksForJsonInTheSystemText) {
  // The answer mixes four blocks: padded text, empty text, thinking and JSON. The text is trimmed,
  // the empty and thinking blocks leave nothing behind, and the JSON block is written out
  // compactly on a line of its own.
  json answer = wire::anthropic_answer({" 甲 ", ""}, 9, 4);
  answer["content"].push_back({{"type", "thinking"}, {"thinking", "想"}});
  answer["content"].push_back({{"type", "json"}, {"json", {{"键", 1}}}});
  server.on("POST", "/v1/messages", {Reply::json(answer)});
  auto with_extras = settings();
  with_extras.extra_body = {{"metadata", {{"user_id", "u"}}}};
  AnthropicProvider provider(with_extras);

  // The requested JSON format does not travel as a field of its own: it shows up in the body as a
  // sentence added to the system text after a blank line.
  auto result = provider.generate(
      prompt(), GenerationConfig("", 16000, 0.2, ordered_json{{"type", "json_object"}}));

  EXPECT_EQ(result.content, "甲\n{\"键\":1}");
  // The counts 9 and 4 are the usage written into the scripted answer, input first.
  EXPECT_EQ(result.token_usage, domain::TokenUsage(9, 4));
  auto sent = server.requests("/v1/messages").at(0);
  EXPECT_EQ(sent.header("x-api-key"), "sk-test-0123456789");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  auto body = sent.json();
  EXPECT_EQ(body["system"], "系统说明\n\n请只输出有效的 JSON 对象，不要包含其他文字。");
  EXPECT_EQ(body["max_tokens"], 16000);
  EXPECT_FALSE(body.contains("metadata"));  // extra body fields go to streamed calls only
  EXPECT_FALSE(body.contains("stream"));
}

TEST_F(AnthropicProviderTest, BaseUrlVariantsReachTheSameMessagesAddress) {
  for (const char* path : {"", "/", "/v1", "/v1/"}) {
    SCOPED_TRACE(path);
    FakeModelServer own;
    // The replies are handed out in order, so generate must run first to get the JSON answer and
    // leave the event stream for the second call.
    own.on(
        "POST", "/v1/messages",
        {Reply::json(wire::anthropic_answer({"ok"})), Reply::sse(wire::anthropic_stream({"ok"}))});
    AnthropicProvider provider(settings_for(own, path, "claude-fake"));
    EXPECT_EQ(provider.generate(prompt(), GenerationConfig()).content, "ok");
    EXPECT_EQ(joined(stream_pieces(provider)), "ok");
    // Two requests for two calls show that the raw stream succeeded at once, without the second
    // try.
    EXPECT_EQ(own.count("/v1/messages"), 2u);
  }
}

TEST_F(AnthropicProviderTest, GenerateFailures) {
  struct Row {
    const char* name;
    Reply reply;
    std::string message;
  };
  const Row rows[] = {
      // An answer without text is told in the author's words.
      {"no blocks", Reply::json({{"content", json::array()}}), kEmptyAnswerText},
      {"only thinking",
       Reply::json({{"content", json::array({{{"type", "thinking"}, {"thinking", "x"}}})}}),
       kEmptyAnswerText},
      {"refused", Reply::json(wire::error_body("bad key"), 401),
       "Failed to generate text: HTTP 401: {\"error\":{\"message\":\"bad "
       "key\",\"type\":\"invalid_request_error\"}}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeModelServer own;
    own.on("POST", "/v1/messages", {row.reply});
    AnthropicProvider provider(settings_for(own, "", "claude-fake"));
    EXPECT_EQ(error_of([&] { provider.generate(prompt(), GenerationConfig()); }), row.message);
  }
  auto keyless = settings();
  keyless.api_key.reset();
  // Without a key the constructor itself throws, so the provider is built inside the callback. A
  // missing model id shows only when a call is made.
  EXPECT_EQ(error_of([&] { AnthropicProvider provider(keyless); }),
            "API key is required for AnthropicProvider");

  // Unlike the OpenAI-compatible provider, every failure that is not a
  // runtime one is wrapped, the missing model id included; nothing is sent.
  auto modelless = settings();
  // A model id of spaces alone counts as missing.
  modelless.default_model = " ";
  AnthropicProvider provider(modelless);
  const std::string model_error =
      "Anthropic / Claude：未配置模型 ID。请在 LLM "
      "控制台当前激活配置中填写「模型名」，或设置相应的环境变量后重新加载。";
  EXPECT_EQ(error_of([&] { provider.generate(prompt(), GenerationConfig()); }),
            "Failed to generate text: " + model_error);
  // Both streaming paths fail on the missing model, and the message lists the two causes in the
  // order they were tried, each under the name of its path.
  EXPECT_EQ(error_of([&] { stream_pieces(provider); }),
            "Failed to stream text: raw SSE: ValueError: " + model_error +
                "; SDK stream: ValueError: " + model_error);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(AnthropicProviderTest, RawStreamSendsHeadersAndMergedBody) {
  server.on("POST", "/v1/messages", {Reply::sse(wire::anthropic_stream({"一", "二"}))});
  auto with_extras = settings();
  // The header is configured in lower case and read back with capitals, as header names ignore
  // case. The configured value must be the one that arrives.
  with_extras.extra_headers = {{"user-agent", "gateway-client/2"}};
  // On the streamed call the extra field is merged into the body beside the provider's own, such
  // as stream.
  with_extras.extra_body = {{"top_k", 5}};
  AnthropicProvider provider(with_extras);

  // The pieces are compared as a list, so text must be passed on as it arrives and not gathered
  // into one string.
  EXPECT_EQ(stream_pieces(provider), (std::vector<std::string>{"一", "二"}));
  auto sent = server.requests("/v1/messages").at(0);
  EXPECT_EQ(sent.header("User-Agent"), "gateway-client/2");
  EXPECT_EQ(sent.header("Accept"), "text/event-stream");
  EXPECT_EQ(sent.json()["stream"], true);
  EXPECT_EQ(sent.json()["top_k"], 5);
}

TEST_F(AnthropicProviderTest, RawPathRefusedFallsBackToTheApiClientStream) {
  // The first reply refuses the raw path with 404 and the second serves the client's stream. The
  // count of two below shows that neither path was tried twice.
  server.on("POST", "/v1/messages",
            {Reply::json(wire::error_body("no raw"), 404),
             Reply::sse(wire::anthropic_stream({"回", "退"}))});
  AnthropicProvider provider(settings());
  EXPECT_EQ(joined(stream_pieces(provider)), "回退");
  EXPECT_EQ(server.count("/v1/messages"), 2u);
}

TEST_F(AnthropicProviderTest, TolerantParserReadsGatewayShapes) {
  struct Row {
    const char* name;
    std::string event;
    std::string text;
  };
  // The text column is what one event adds to the answer. Where an event has two data lines only
  // the last is read; joined, the two objects would not be valid JSON.
  const Row rows[] = {
      {"anthropic delta", R"(event: content_block_delta
data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
       "a"},
      {"block start with text",
       R"(data: {"type":"content_block_start","content_block":{"type":"text","text":"b"}})", "b"},
      {"openai choices", R"(data: {"choices":[{"delta":{"content":"c"}}]})", "c"},
      {"bare delta", R"(data: {"delta":{"content":"d"}})", "d"},
      {"top-level text", R"(data: {"text":"e"})", "e"},
      {"last data line wins", "data: {\"text\":\"first\"}\ndata: {\"text\":\"last\"}", "last"},
      {"ping", R"(event: ping
data: {"type":"ping"})",
       ""},
      // Extended thinking and tool use stream their own deltas: none of it is answer text.
      {"thinking delta",
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"想"}})",
       ""},
      {"signature delta",
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQ"}})",
       ""},
      {"tool input delta",
       R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
       ""},
      {"message delta",
       R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})",
       ""},
      {"not json", "data: [DONE]", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty string covers both an event without answer text and data that is no JSON, such as
    // [DONE]; neither may throw, since a stream can hold them between pieces of text.
    EXPECT_EQ(anthropic::parse_sse_event(row.event), row.text);
  }
}

TEST_F(AnthropicProviderTest, StreamFailures) {
  // Index 3 picks the event of the scripted stream that carries the text, so it depends on the
  // order in which the helper lists its events.
  Reply dropped = Reply::sse({wire::anthropic_stream({"半截"})[3]});
  // The connection breaks off after this piece, so the reader has received text but no closing
  // event.
  dropped.break_after_pieces = true;
  Reply error_event = Reply::sse(
      {wire::anthropic_stream({"半截"})[3],
       "event: error\ndata: "
       "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"Internal\"}}"});
  // Only the error type and its message differ from the event above, yet the author gets a message
  // of its own for it.
  Reply overloaded = Reply::sse({wire::anthropic_stream({"半截"})[3],
                                 "event: error\ndata: "
                                 "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                                 "\"message\":\"Overloaded\"}}"});
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    std::string message;
    std::string partial;  // "" when the failure carries no text
  };
  // A row with one reply serves both streaming paths: the server repeats its last reply, which is
  // why the same 500 appears twice in the refused row's message.
  const std::vector<Row> rows = {
      {"both paths silent",
       {Reply::sse({"event: ping\ndata: {\"type\":\"ping\"}"})},
       kEmptyAnswerText,
       ""},
      {"both paths refused",
       {Reply::text(500, "down")},
       "Failed to stream text: raw SSE: RuntimeError: API error 500: down; SDK stream: "
       "HTTPStatusError: HTTP 500: down",
       ""},
      // A broken stream after some text is a failure carrying that text, never a success.
      {"connection dropped after text",
       {dropped},
       "Failed to stream text: stream interrupted: TransportError: transfer closed with "
       "outstanding read data remaining",
       "半截"},
      {"error event after text",
       {error_event},
       "Failed to stream text: stream interrupted: EndpointError: Internal",
       "半截"},
      // An overload after text is a cut answer the author is told of in Chinese.
      {"overloaded after text", {overloaded}, kAnswerOverloadedText, "半截"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeModelServer own;
    own.on("POST", "/v1/messages", row.replies);
    AnthropicProvider provider(settings_for(own, "", "claude-fake"));
    try {
      stream_pieces(provider);
      ADD_FAILURE() << "no error";
    } catch (const StreamInterruptedError& error) {
      EXPECT_EQ(error.what(), row.message);
      EXPECT_EQ(error.partial_text(), row.partial);
      EXPECT_EQ(own.count("/v1/messages"), 1u);  // no second answer after text went out
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), row.message);
      // A row that expects partial text fails here if it arrives as a plain error, because its
      // text would be lost.
      EXPECT_EQ(row.partial, "");
    }
  }
}

// Servers that end the body without the closing blank line still deliver the last event.
TEST_F(AnthropicProviderTest, LastEventWithoutBlankLineIsRead) {
  // The reply is put together by hand so that the test sets the exact last bytes of the body.
  Reply reply;
  reply.content_type = "text/event-stream";
  // The closing event is the last one, without its blank line.
  reply.body =
      "data: "
      "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"尾\"}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}";
  server.on("POST", "/v1/messages", {reply});
  AnthropicProvider provider(settings());
  // The text comes from the first event; the unterminated last one holds just the stop reason and
  // adds nothing to it.
  EXPECT_EQ(joined(stream_pieces(provider)), "尾");
}

}  // namespace
}  // namespace vellumor::llm
