/*
 * Builds replies as plain values: whole answers as JSON objects, streams as ordered lists of event
 * texts. The results depend only on the arguments and fixed ids, so calls share no state and need
 * no order. The short stream functions pass a normal ending to the matching `_ending` function,
 * which does the work. Responses and Anthropic events carry a name, Chat Completions and Gemini
 * events data alone. The Responses and Gemini streams reuse the whole-answer builders, so changing
 * those bodies changes the streams too.
 */
#include "fake_model_server/wire.h"

namespace vellumor::fake_model::wire {

using nlohmann::json;

namespace {

// dump() without an indent writes one line and escapes line breaks inside strings, so one `data:`
// field is enough. It throws on invalid UTF-8, so a piece must not end inside a multi-byte
// character. The blank line that ends an event is not included.
std::string data_event(const json& data) { return "data: " + data.dump(); }

// Callers repeat the name as "type" in `data` and have to keep the two equal.
std::string named_event(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump();
}

}  // namespace

json responses_answer(const std::vector<std::string>& texts, int input_tokens, int output_tokens,
                      const std::string& finish) {
  // Starting as an array keeps "content" at [] for empty `texts`; a default json would stay null.
  json parts = json::array();
  for (const auto& text : texts)
    parts.push_back({{"type", "output_text"}, {"text", text}, {"annotations", json::array()}});
  json answer = {
      {"id", "resp_fake"},
      {"object", "response"},
      {"status", "completed"},
      {"output",
       json::array(
           {{{"type", "message"}, {"id", "msg_fake"}, {"role", "assistant"}, {"content", parts}}})},
      {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
  // Only the exact word "length" marks the answer as cut; other values leave "completed". The
  // texts and token counts stay as given.
  if (finish == "length") {
    answer["status"] = "incomplete";
    answer["incomplete_details"] = {{"reason", "max_output_tokens"}};
  }
  return answer;
}

std::vector<std::string> responses_stream(const std::vector<std::string>& pieces) {
  return responses_stream_ending(pieces, "stop");
}

std::vector<std::string> responses_stream_ending(const std::vector<std::string>& pieces,
                                                 const std::string& finish) {
  // The closing events need the joined text: "Hel" and "lo" give two deltas, then "Hello" four
  // times, in the text, part and item done events and in the final response. That makes ten
  // events, eight of them fixed; with no pieces those eight still go out, with an empty text.
  std::string full;
  for (const auto& piece : pieces) full += piece;
  const json pending = {{"id", "resp_fake"},
                        {"object", "response"},
                        {"status", "in_progress"},
                        {"output", json::array()}};
  // The id must match the item announced in response.output_item.added, since it links the text
  // events to that item.
  const json where = {{"item_id", "msg_fake"}, {"output_index", 0}, {"content_index", 0}};
  // Takes the event by value, so the position fields can be merged into it without touching the
  // caller's data.
  auto at = [&](json event) {
    event.update(where);
    return event;
  };
  const json full_part = {{"type", "output_text"}, {"text", full}, {"annotations", json::array()}};
  std::vector<std::string> events;
  events.push_back(
      named_event("response.created", {{"type", "response.created"}, {"response", pending}}));
  events.push_back(named_event("response.in_progress",
                               {{"type", "response.in_progress"}, {"response", pending}}));
  events.push_back(
      named_event("response.output_item.added", {{"type", "response.output_item.added"},
                                                 {"output_index", 0},
                                                 {"item",
                                                  {{"id", "msg_fake"},
                                                   {"type", "message"},
                                                   {"role", "assistant"},
                                                   {"status", "in_progress"},
                                                   {"content", json::array()}}}}));
  events.push_back(named_event(
      "response.content_part.added",
      at({{"type", "response.content_part.added"},
          {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}})));
  for (const auto& piece : pieces) {
    events.push_back(named_event("response.output_text.delta",
                                 at({{"type", "response.output_text.delta"}, {"delta", piece}})));
  }
  // The closing events repeat the whole text; a reader must not pass it on twice.
  events.push_back(named_event("response.output_text.done",
                               at({{"type", "response.output_text.done"}, {"text", full}})));
  events.push_back(named_event("response.content_part.done",
                               at({{"type", "response.content_part.done"}, {"part", full_part}})));
  events.push_back(
      named_event("response.output_item.done", {{"type", "response.output_item.done"},
                                                {"output_index", 0},
                                                {"item",
                                                 {{"id", "msg_fake"},
                                                  {"type", "message"},
                                                  {"role", "assistant"},
                                                  {"status", "completed"},
                                                  {"content", json::array({full_part})}}}}));
  // Only this last event depends on `finish`. responses_answer tests the same word, so
  // "response.incomplete" comes with the status "incomplete". The stream takes no token counts, so
  // the usage here is zero.
  const std::string last = finish == "length" ? "response.incomplete" : "response.completed";
  events.push_back(
      named_event(last, {{"type", last}, {"response", responses_answer({full}, 0, 0, finish)}}));
  return events;
}

json chat_answer(const json& content, int prompt_tokens, int completion_tokens,
                 const std::string& finish_reason) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion"},
          {"choices", json::array({{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", finish_reason}}})},
          {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
}

std::vector<std::string> chat_stream(const std::vector<std::string>& pieces) {
  return chat_stream_ending(pieces, "stop");
}

std::vector<std::string> chat_stream_ending(const std::vector<std::string>& pieces,
                                            const std::string& finish_reason) {
  // The reason is a json so that it can be null until the closing chunk. The parameter hides the
  // outer finish_reason, so a chunk carries a reason only when its call passes one.
  auto chunk = [](const json& delta, const json& finish_reason) {
    return data_event(
        {{"id", "chatcmpl-fake"},
         {"object", "chat.completion.chunk"},
         {"choices",
          json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}});
  };
  std::vector<std::string> events;
  events.push_back(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  for (const auto& piece : pieces) events.push_back(chunk({{"content", piece}}, nullptr));
  // json::object() sends an empty delta; plain {} would become null here. Two pieces give five
  // events in all: role, two texts, this one and the end mark.
  events.push_back(chunk(json::object(), finish_reason));
  // Written by hand because the end mark is not JSON: data_event would put it in quotes.
  events.push_back("data: [DONE]");
  return events;
}

json anthropic_answer(const std::vector<std::string>& texts, int input_tokens, int output_tokens,
                      const std::string& stop_reason) {
  // Each text becomes its own block, unlike the stream, which sends all pieces in a single one.
  json content = json::array();
  for (const auto& text : texts) content.push_back({{"type", "text"}, {"text", text}});
  return {{"id", "msg_fake"},
          {"type", "message"},
          {"role", "assistant"},
          {"content", content},
          {"stop_reason", stop_reason},
          {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
}

std::vector<std::string> anthropic_stream(const std::vector<std::string>& pieces) {
  return anthropic_stream_ending(pieces, "end_turn");
}

std::vector<std::string> anthropic_stream_ending(const std::vector<std::string>& pieces,
                                                 const std::string& stop_reason) {
  std::vector<std::string> events;
  events.push_back(
      named_event("message_start", {{"type", "message_start"}, {"message", {{"id", "msg_fake"}}}}));
  // Start, deltas and stop share index 0, so the pieces build up one block. The stop reason
  // follows only after that block has closed.
  events.push_back(
      named_event("content_block_start", {{"type", "content_block_start"},
                                          {"index", 0},
                                          {"content_block", {{"type", "text"}, {"text", ""}}}}));
  // A ping has no text and no index, so a reader must pass over it before the first delta.
  events.push_back(named_event("ping", {{"type", "ping"}}));
  for (const auto& piece : pieces) {
    events.push_back(
        named_event("content_block_delta", {{"type", "content_block_delta"},
                                            {"index", 0},
                                            {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
  }
  events.push_back(
      named_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  events.push_back(named_event(
      "message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", stop_reason}}}}));
  events.push_back(named_event("message_stop", {{"type", "message_stop"}}));
  return events;
}

json gemini_answer(const std::vector<std::string>& texts, const std::vector<std::string>& thoughts,
                   int prompt_tokens, int candidate_tokens, const std::string& finish_reason) {
  json parts = json::array();
  // Thoughts come first and use the same "text" field as the answer, so the flag is what tells
  // them apart.
  for (const auto& thought : thoughts) parts.push_back({{"text", thought}, {"thought", true}});
  for (const auto& text : texts) parts.push_back({{"text", text}});
  return {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}},
                                       {"finishReason", finish_reason}}})},
          {"usageMetadata",
           {{"promptTokenCount", prompt_tokens}, {"candidatesTokenCount", candidate_tokens}}}};
}

std::vector<std::string> gemini_stream(const std::vector<std::string>& pieces) {
  return gemini_stream_ending(pieces, "STOP");
}

std::vector<std::string> gemini_stream_ending(const std::vector<std::string>& pieces,
                                              const std::string& finish_reason) {
  std::vector<std::string> events;
  // Each event holds just its own piece, not the text so far. For "a", "b" and "STOP" the first
  // event has no finishReason and the second has "STOP". No pieces give no events, so the reason
  // is then not sent at all.
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    json answer =
        gemini_answer({pieces[index]}, {}, 0, 0, index + 1 == pieces.size() ? finish_reason : "");
    // The key is removed, not left as "", so that a reader sees it as absent. An empty
    // finish_reason removes it from the last event as well.
    if (index + 1 < pieces.size() || finish_reason.empty())
      answer["candidates"][0].erase("finishReason");
    events.push_back(data_event(answer));
  }
  return events;
}

json embeddings(const std::vector<std::vector<double>>& vectors) {
  json data = json::array();
  for (std::size_t index = 0; index < vectors.size(); ++index) {
    // "index" is the position in `vectors`, which lets a client match each vector to its input.
    data.push_back({{"object", "embedding"}, {"index", index}, {"embedding", vectors[index]}});
  }
  return {{"object", "list"}, {"data", data}, {"model", "fake-embedding"}};
}

json model_list(const std::vector<std::string>& ids, const std::string& owned_by) {
  json data = json::array();
  for (const auto& id : ids)
    data.push_back({{"id", id}, {"object", "model"}, {"owned_by", owned_by}});
  return {{"object", "list"}, {"data", data}};
}

// Holds the body only, with the same type for every message; the HTTP status has to be set
// separately.
json error_body(const std::string& message) {
  return {{"error", {{"message", message}, {"type", "invalid_request_error"}}}};
}

}  // namespace vellumor::fake_model::wire
