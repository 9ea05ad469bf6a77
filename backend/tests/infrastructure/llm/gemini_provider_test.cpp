/*
 * Checks the Gemini provider by reading what it sends to the fake server and feeding it answers in
 * Gemini's JSON and event-stream form. Whole answers and streams use separate paths that both
 * contain the model name. Thought parts must stay out of the text in either form. The failure
 * tests separate a stream that breaks after some text, whose failure carries that text, from one
 * that never produced any.
 */
#include "infrastructure/llm/providers/gemini_provider.h"

#include <gtest/gtest.h>

#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
#include "provider_test_support.h"

namespace vellumor::llm {
namespace {

using namespace test;
using domain::GenerationConfig;
using nlohmann::json;
using nlohmann::ordered_json;

// The model name in both paths must equal the one passed in settings(), or the requests miss the
// registered replies.
constexpr const char* kGeneratePath = "/v1beta/models/gemini-fake:generateContent";
constexpr const char* kStreamPath = "/v1beta/models/gemini-fake:streamGenerateContent";

class GeminiProviderTest : public ::testing::Test {
 protected:
  FakeModelServer server;

  Settings settings() { return settings_for(server, "/v1beta", "gemini-fake"); }
};

TEST_F(GeminiProviderTest, GenerateSkipsThoughtsAndSendsTheKeyInAHeader) {
  server.on("POST", kGeneratePath,
            {Reply::json(wire::gemini_answer({"答", "案"}, {"思考"}, 8, 2))});
  GeminiProvider provider(settings());

  // The config asks for a JSON object in the OpenAI style; the provider has to translate that into
  // Gemini's responseMimeType, checked at the end of this test.
  auto result = provider.generate(
      prompt(), GenerationConfig("", 16000, 0.4, ordered_json{{"type", "json_object"}}));

  // Two text parts are joined into one string, and the thought part is left out.
  EXPECT_EQ(result.content, "答案");
  EXPECT_EQ(result.token_usage, domain::TokenUsage(8, 2));
  auto sent = server.requests(kGeneratePath).at(0);
  EXPECT_EQ(sent.header("x-goog-api-key"), "sk-test-0123456789");
  // The key belongs in the header alone, because a query parameter would make it part of the
  // address.
  EXPECT_FALSE(sent.has_query("key"));
  auto body = sent.json();
  EXPECT_EQ(body["contents"], json::parse(R"([{"role":"user","parts":[{"text":"用户请求"}]}])"));
  EXPECT_EQ(body["systemInstruction"], json::parse(R"({"parts":[{"text":"系统说明"}]})"));
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 16000);
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
}

TEST_F(GeminiProviderTest, ExtraBodyAndQueryAreMerged) {
  server.on("POST", kGeneratePath, {Reply::json(wire::gemini_answer({"ok"}))});
  auto extras = settings();
  // The nested generationConfig is merged key by key. The extra temperature 1.5 replaces the
  // caller's 0.4 and topK is added, while maxOutputTokens survives; replacing the whole object
  // would lose the token limit.
  extras.extra_body = {{"generationConfig", {{"topK", 3}, {"temperature", 1.5}}},
                       {"safetySettings", json::array()}};
  // The key stays out of the query by default, but a setting given explicitly is still sent.
  extras.extra_query = {{"key", "override"}};
  GeminiProvider provider(extras);
  provider.generate(prompt(), GenerationConfig("", 16000, 0.4));
  auto sent = server.requests(kGeneratePath).at(0);
  auto body = sent.json();
  EXPECT_EQ(body["generationConfig"]["topK"], 3);
  EXPECT_DOUBLE_EQ(body["generationConfig"]["temperature"].get<double>(), 1.5);
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 16000);
  EXPECT_TRUE(body["safetySettings"].is_array());
  EXPECT_EQ(sent.query_value("key"), "override");
}

TEST_F(GeminiProviderTest, StreamJoinsSplitDataAndListEventsAndSkipsThoughts) {
  std::vector<std::string> events = wire::gemini_stream({"一"});
  events.push_back(
      "data: " +
      json::array({wire::gemini_answer({"二"}), wire::gemini_answer({"三"}, {"想"})}).dump());
  // One JSON object is spread over two data lines of the same event. Neither half parses alone, so
  // the lines must be joined before parsing.
  const std::string split = wire::gemini_answer({"四"}).dump();
  events.push_back("data: " + split.substr(0, 10) + "\ndata: " + split.substr(10));
  // An event that is not JSON is skipped and does not fail the stream or add a piece.
  events.push_back("data: not json");
  server.on("POST", kStreamPath, {Reply::sse(events)});
  GeminiProvider provider(settings());

  // Pieces follow events, not parts: the list event holds two answers, yet it arrives as the
  // single piece "二三", with its thought removed.
  EXPECT_EQ(stream_pieces(provider), (std::vector<std::string>{"一", "二三", "四"}));
  auto sent = server.requests(kStreamPath).at(0);
  // Asks the server for event-stream framing, which the provider's reader depends on.
  EXPECT_EQ(sent.query_value("alt"), "sse");
  EXPECT_EQ(sent.header("Accept"), "text/event-stream");
}

TEST_F(GeminiProviderTest, FailuresAreUnwrappedAndNeverQuoteTheAddress) {
  server.on("POST", kGeneratePath, {Reply::json(wire::error_body("API key not valid"), 400)});
  server.on("POST", kStreamPath, {Reply::sse({"data: [DONE]"})});
  GeminiProvider provider(settings());
  try {
    provider.generate(prompt(), GenerationConfig());
    FAIL() << "no error";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status(), 400);
    EXPECT_EQ(std::string(error.what()).find("127.0.0.1"), std::string::npos);
  }
  // A stream without text is a failure, not an empty success.
  try {
    stream_pieces(provider);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), kEmptyAnswerText);
  }
}

TEST_F(GeminiProviderTest, StreamBrokenAfterTextCarriesThePartialText) {
  Reply dropped = Reply::sse(wire::gemini_stream({"前"}));
  // The reply ends by breaking the connection after its pieces, so the text was delivered but the
  // stream never closed properly.
  dropped.break_after_pieces = true;
  server.on("POST", kStreamPath, {dropped});
  GeminiProvider provider(settings());
  try {
    stream_pieces(provider);
    FAIL() << "no error";
  } catch (const StreamInterruptedError& error) {
    EXPECT_EQ(error.partial_text(), "前");
  }
}

// An error event fails the stream, as with the other providers: after text
// the failure carries it, before any the upstream's message is kept.
TEST_F(GeminiProviderTest, AnErrorEventFailsTheStreamWithTheUpstreamMessage) {
  const std::string error_event =
      R"(data: {"error":{"code":503,"message":"模型过载","status":"UNAVAILABLE"}})";
  // The same error event is sent after some text and then on its own, because the two cases must
  // raise different types.
  for (const bool after_text : {true, false}) {
    SCOPED_TRACE(after_text);
    std::vector<std::string> events =
        after_text ? wire::gemini_stream({"前"}) : std::vector<std::string>{};
    events.push_back(error_event);
    server.on("POST", kStreamPath, {Reply::sse(events)});
    GeminiProvider provider(settings());
    try {
      stream_pieces(provider);
      FAIL() << "the stream passed as complete";
    } catch (const StreamInterruptedError& error) {
      // Which handler runs is part of the check. This one must come before the std::runtime_error
      // handler and may be reached only when text came first.
      EXPECT_TRUE(after_text);
      EXPECT_EQ(error.partial_text(), "前");
      EXPECT_NE(std::string(error.what()).find("模型过载"), std::string::npos) << error.what();
    } catch (const std::runtime_error& error) {
      // With no text there is nothing partial to carry, so a plain error is expected, still with
      // the upstream's message.
      EXPECT_FALSE(after_text) << error.what();
      EXPECT_NE(std::string(error.what()).find("模型过载"), std::string::npos) << error.what();
    }
  }
}

TEST_F(GeminiProviderTest, ConstructionNeedsAKey) {
  auto keyless = settings();
  keyless.api_key = "";
  try {
    // The constructor itself throws, so a provider without a key never gets as far as sending a
    // request.
    GeminiProvider provider(keyless);
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "API key is required for GeminiProvider");
  }
}

}  // namespace
}  // namespace vellumor::llm
