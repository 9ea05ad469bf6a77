/*
 * Answers model calls with the built-in mock's text, in the wire shape of the endpoint that was
 * called. A request is read into a prompt, the mock factory answers it, prose may be swapped for
 * generated text, and the result goes out whole or cut into streamed pieces. One template holds
 * this path, and the two public handler makers supply only the functions that build the bodies and
 * events. Copies of one handler share its factory and its count of prose calls.
 */
#include "fake_model_server/mock_gateway/mock_answers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/word_count.h"
#include "domain/ports/prompt.h"
#include "fake_model_server/mock_gateway/book_prose.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/providers/mock_node_answers.h"
#include "infrastructure/llm/providers/mock_provider.h"

namespace vellumor::fake_model {

namespace {

// The text of one message `content`: a text as is, a list of parts joined.
std::string mock_gateway_content_text(const nlohmann::json& content) {
  // Parts without a string `text` are skipped, and content of any other kind, null included, gives
  // an empty text.
  if (content.is_string()) return content.get<std::string>();
  std::string joined;
  if (!content.is_array()) return joined;
  for (const auto& part : content) {
    if (part.is_object() && part.contains("text") && part["text"].is_string()) {
      if (!joined.empty()) joined += "\n";
      joined += part["text"].get<std::string>();
    }
  }
  return joined;
}

// The system and user texts of a Chat Completions or Responses body.
std::optional<domain::Prompt> mock_gateway_prompt(const nlohmann::json& body) {
  // A body that was not JSON arrives here as null and is turned away.
  if (!body.is_object()) return std::nullopt;
  std::string system =
      body.contains("instructions") ? mock_gateway_content_text(body["instructions"]) : "";
  std::string user;
  // Chat Completions sends `messages`, Responses sends `input`. The format is not passed in, so
  // both are looked for, and one that is absent or not a list adds nothing.
  for (const char* list : {"messages", "input"}) {
    if (!body.contains(list) || !body[list].is_array()) continue;
    for (const auto& message : body[list]) {
      if (!message.is_object()) continue;
      const std::string role = message.value("role", "");
      const std::string text =
          mock_gateway_content_text(message.value("content", nlohmann::json()));
      // Every role but system and developer counts as user, earlier assistant turns included.
      // `into` refers to one of the two strings above, so the appends below land there.
      std::string& into = role == "system" || role == "developer" ? system : user;
      if (!into.empty()) into += "\n";
      into += text;
    }
  }
  try {
    return domain::Prompt(std::move(system), std::move(user));
  } catch (const std::exception&) {
    return std::nullopt;  // a blank system or user text
  }
}

// Cuts `text` at code-point boundaries into pieces of `pace.piece_chars`
// characters, or into `pace.max_pieces` larger ones when that is fewer.
std::vector<std::string> mock_gateway_pieces(const std::string& text, const MockAnswerPace& pace) {
  const std::size_t length = text::code_point_length(text);
  // Takes the larger of the wanted size and the size that keeps to `max_pieces`, rounded up. With
  // 8 and 60, a text of 80 characters is cut by 8 into 10 pieces, while 800 characters need (800 +
  // 59) / 60 = 14 each and make 58. The 1 keeps the loop below moving when `piece_chars` is 0.
  const std::size_t per_piece = std::max<std::size_t>(
      {pace.piece_chars, 1,
       (length + pace.max_pieces - 1) / std::max<std::size_t>(pace.max_pieces, 1)});
  std::vector<std::string> pieces;
  std::size_t offset = 0;
  // `offset` counts bytes while `count` counts characters, so a Chinese character is not split
  // between two pieces. An empty text gives no pieces.
  while (offset < text.size()) {
    const std::size_t start = offset;
    for (std::size_t count = 0; count < per_piece && offset < text.size(); ++count)
      text::decode_next(text, offset);
    pieces.push_back(text.substr(start, offset - start));
  }
  return pieces;
}

// The built-in nodes whose answer is the prose of a chapter or a part of one.
bool writes_prose(const domain::Prompt& prompt) {
  static constexpr std::string_view kProseNodes[] = {
      "chapter-generation-main",  "chapter-prose-generation", "prose-from-script",
      "chapter-generation-basic", "autopilot-stream-beat",    "workflow-chapter-generation",
      "scene-generation",         "workflow-dialogue-scene",
  };
  const auto node = llm::mock_node_of(prompt);
  // A prompt with no recognised node is not prose, and a node left out of the list keeps the
  // mock's own answer in both modes.
  return node &&
         std::find(std::begin(kProseNodes), std::end(kProseNodes), *node) != std::end(kProseNodes);
}

// Each prose call is seeded by its prompt and its place among the calls: the
// mock plans every chapter alike, so the prompts of two chapters can match.
std::string mock_gateway_answer(const llm::MockResponseFactory& factory,
                                const domain::Prompt& prompt, MockProse prose,
                                std::atomic<std::uint64_t>& prose_calls) {
  // Built even when prose will replace it, because its word count is the length used when the
  // prompt asks for none.
  std::string answer = factory.build(prompt);
  if (prose != MockProse::kAskedLength || !writes_prose(prompt)) return answer;
  std::size_t words = asked_prose_words(prompt);
  if (words == 0) words = static_cast<std::size_t>(text::count_words(answer));
  // The atomic increment gives calls on different threads different numbers, starting at 1. The
  // text of a call therefore depends on how many prose calls came before it, and repeats only if
  // they arrive in the same order.
  return book_prose(
      words, std::hash<std::string>{}(prompt.user()) + 0x9E3779B97F4A7C15ULL * ++prose_calls);
}

// `whole` turns the answer text into a JSON body; `stream` turns its pieces into event texts.
template <typename Whole, typename Stream>
Handler mock_gateway_handler(MockAnswerPace pace, MockProse prose, Whole whole, Stream stream) {
  auto factory = std::make_shared<const llm::MockResponseFactory>();
  // Held by pointer because a std::function must be copyable and an atomic is not; it also makes
  // all copies of the handler count together.
  auto prose_calls = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [pace, prose, whole, stream, factory, prose_calls](const RecordedRequest& request) {
    const nlohmann::json body = request.json();
    const std::optional<domain::Prompt> prompt = mock_gateway_prompt(body);
    if (!prompt)
      return Reply::json(wire::error_body("the request carries no system and user text"), 400);
    const std::string answer = mock_gateway_answer(*factory, *prompt, prose, *prose_calls);
    if (!body.value("stream", false)) {
      Reply reply = Reply::json(whole(answer));
      // The reply's pause applies before pieces, so the body is moved into a single piece to be
      // held back. Without a delay it stays an ordinary body.
      if (pace.answer_delay_ms > 0) {
        reply.pieces = {std::move(reply.body)};
        reply.piece_delay_ms = pace.answer_delay_ms;
      }
      return reply;
    }
    // The pause comes before each event the stream builder makes, so the whole stream takes about
    // the event count times the delay.
    return Reply::sse(stream(mock_gateway_pieces(answer, pace)), pace.piece_delay_ms);
  };
}

}  // namespace

Handler mock_answering_chat(MockAnswerPace pace, MockProse prose) {
  return mock_gateway_handler(
      pace, prose, [](const std::string& answer) { return wire::chat_answer(answer, 8, 8); },
      [](const std::vector<std::string>& pieces) { return wire::chat_stream(pieces); });
}

Handler mock_answering_responses(MockAnswerPace pace, MockProse prose) {
  return mock_gateway_handler(
      pace, prose, [](const std::string& answer) { return wire::responses_answer({answer}, 8, 8); },
      [](const std::vector<std::string>& pieces) { return wire::responses_stream(pieces); });
}

// Makes a separate handler for each of the four routes, so each route counts its own prose calls.
// Any earlier script on these routes is replaced.
void serve_mock_answers(FakeModelServer& server, MockAnswerPace pace, MockProse prose) {
  for (const std::string prefix : {"", "/v1"}) {
    server.on("POST", prefix + "/chat/completions", mock_answering_chat(pace, prose));
    server.on("POST", prefix + "/responses", mock_answering_responses(pace, prose));
  }
}

}  // namespace vellumor::fake_model
