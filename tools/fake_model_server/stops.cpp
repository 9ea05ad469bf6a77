/*
 * Writes one model answer in any of four wire formats, whole or as an event stream, ending the way
 * a `Stop` describes, and reads the prompt texts back out of a request. `reply` first cuts the
 * answer to the share asked for, then hands it to the builder of the format. The builders keep
 * nothing between calls, so event numbers and block indexes start afresh in each reply. An empty
 * field of the `Stop` means that feature is left out, or that the format's normal finish reason is
 * used.
 */
#include "fake_model_server/stops.h"

#include <nlohmann/json.hpp>

#include "fake_model_server/damage.h"

namespace vellumor::fake_model::stops {

using nlohmann::json;

namespace {

// Reasoning, text and refusal are all split with this same value.
constexpr std::size_t kPieces = 6;

// In UTF-8 the bytes after a character's first have the form 10xxxxxx. The cast makes the test
// independent of whether char is signed.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Measures the share in bytes, then moves the cut forward to the end of a character, so the JSON
// never holds half of one. Three Chinese characters are 9 bytes: a share of 0.5 lands on byte 4
// and moves to 6, keeping two. A share below 0 counts as 0, and 1 or more keeps everything.
std::string head_share(const std::string& text, double share) {
  if (share >= 1.0) return text;
  std::size_t end =
      static_cast<std::size_t>(static_cast<double>(text.size()) * (share < 0 ? 0 : share));
  while (end < text.size() && continuation_byte(text[end])) ++end;
  return text.substr(0, end);
}

// Gives the event without its closing blank line, as `Reply::sse` expects; a caller that fills
// `pieces` itself has to add that.
std::string data_event(const json& data) { return "data: " + data.dump(); }
std::string named_event(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump();
}

// True only when the client set `stream_options.include_usage`; a body that is not an object, or
// lacks the option, counts as no.
bool asks_usage(const RecordedRequest& request) {
  const json body = request.json();
  return body.is_object() && body.contains("stream_options") &&
         body["stream_options"].is_object() && body["stream_options"].value("include_usage", false);
}

// The whole answer carries usage and a finish reason in any case: `choices_null` and
// `stop.no_finish_reason` act on the stream alone.
Reply chat(const std::string& text, const Stop& stop, bool stream, const RecordedRequest& request,
           const Usage& usage, bool choices_null) {
  const json usage_body = {{"prompt_tokens", usage.input},
                           {"completion_tokens", usage.output},
                           {"total_tokens", usage.input + usage.output}};
  const std::string finish = stop.reason.empty() ? "stop" : stop.reason;
  if (!stream) {
    // An empty text is sent as null, not as "", and so is an empty refusal, so a reader has to
    // accept null in both fields.
    json message = {{"role", "assistant"},
                    {"content", text.empty() ? json(nullptr) : json(text)},
                    {"refusal", stop.refusal.empty() ? json(nullptr) : json(stop.refusal)}};
    if (!stop.reasoning.empty()) message["reasoning_content"] = stop.reasoning;
    return Reply::json(
        {{"id", "chatcmpl-stops"},
         {"object", "chat.completion"},
         {"choices",
          json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
         {"usage", usage_body}});
  }
  // When usage was asked for, every ordinary chunk carries a null `usage`, and the numbers come in
  // one extra chunk near the end.
  const bool with_usage = asks_usage(request);
  // `finish_reason` stays null in each chunk but the finishing one, so a reader must not take the
  // field's presence as the end.
  auto chunk = [&](const json& delta, const json& finish_reason) {
    json body = {
        {"id", "chatcmpl-stops"},
        {"object", "chat.completion.chunk"},
        {"choices",
         json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
    if (with_usage) body["usage"] = nullptr;
    return data_event(body);
  };
  std::vector<std::string> events;
  // The opening chunk names the role with empty content, so even an answer with no text, reasoning
  // or refusal starts with a message.
  events.push_back(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  for (const auto& piece : damage::pieces_of(stop.reasoning, kPieces)) {
    events.push_back(chunk({{"reasoning_content", piece}}, nullptr));
  }
  for (const auto& piece : damage::pieces_of(text, kPieces))
    events.push_back(chunk({{"content", piece}}, nullptr));
  for (const auto& piece : damage::pieces_of(stop.refusal, kPieces)) {
    events.push_back(chunk({{"content", nullptr}, {"refusal", piece}}, nullptr));
  }
  // Leaving this chunk out does not cut the stream short: the usage chunk, if asked for, and the
  // end marker still follow, so a reader sees an orderly end without a reason.
  if (!stop.no_finish_reason) events.push_back(chunk(json::object(), finish));
  if (with_usage) {
    // This chunk has no choice in it, either an empty list or null, so a reader that takes the
    // first choice of every chunk trips here.
    events.push_back(data_event({{"id", "chatcmpl-stops"},
                                 {"object", "chat.completion.chunk"},
                                 {"choices", choices_null ? json(nullptr) : json::array()},
                                 {"usage", usage_body}}));
  }
  // The end marker is not JSON, so it is written directly instead of through `data_event`.
  events.push_back("data: [DONE]");
  return Reply::sse(events);
}

// Builds the finished response object. The whole answer and the closing stream event both use it,
// so the two cannot drift apart.
json responses_result(const std::string& text, const Stop& stop, const Usage& usage) {
  json parts = json::array();
  if (!text.empty())
    parts.push_back({{"type", "output_text"}, {"text", text}, {"annotations", json::array()}});
  if (!stop.refusal.empty()) parts.push_back({{"type", "refusal"}, {"refusal", stop.refusal}});
  json output = json::array();
  if (!stop.reasoning.empty()) {
    output.push_back(
        {{"type", "reasoning"},
         {"id", "rs_stops"},
         {"summary", json::array({{{"type", "summary_text"}, {"text", stop.reasoning}}})}});
  }
  // Added even when `parts` is empty, so an answer with no text and no refusal is a message
  // without content. Reasoning, when given, is an item of its own before it.
  output.push_back(
      {{"type", "message"}, {"id", "msg_stops"}, {"role", "assistant"}, {"content", parts}});
  json result = {{"id", "resp_stops"},
                 {"object", "response"},
                 {"status", "completed"},
                 {"output", output},
                 {"usage",
                  {{"input_tokens", usage.input},
                   {"output_tokens", usage.output},
                   {"total_tokens", usage.input + usage.output}}}};
  // An empty reason and "stop" both leave the response completed. Any other reason, such as
  // "max_output_tokens", makes it incomplete and is named in the details. A refusal alone does not
  // change the status.
  if (!stop.reason.empty() && stop.reason != "stop") {
    result["status"] = "incomplete";
    result["incomplete_details"] = {{"reason", stop.reason}};
  }
  return result;
}

// The stream has no events for reasoning: it shows up only inside the response object of the last
// event.
Reply responses(const std::string& text, const Stop& stop, bool stream, const Usage& usage) {
  const json result = responses_result(text, stop, usage);
  if (!stream) return Reply::json(result);
  int sequence = 0;
  // Stamps each event with the next number as it is made: created gets 0, in_progress 1,
  // output_item.added 2. Events must therefore be built in the order they are sent.
  auto event = [&](const std::string& type, json body) {
    body["type"] = type;
    body["sequence_number"] = sequence++;
    return named_event(type, body);
  };
  // The response as it stands before any output: no items yet, and null usage, since the counts
  // come with the last event.
  const json pending = {{"id", "resp_stops"},
                        {"object", "response"},
                        {"status", "in_progress"},
                        {"output", json::array()},
                        {"usage", nullptr}};
  const json where = {{"item_id", "msg_stops"}, {"output_index", 0}, {"content_index", 0}};
  // Adds the fields that tell a reader which item and part a delta belongs to. The body is taken
  // by value because `update` changes it.
  auto at = [&](json body) {
    body.update(where);
    return body;
  };
  std::vector<std::string> events;
  events.push_back(event("response.created", {{"response", pending}}));
  events.push_back(event("response.in_progress", {{"response", pending}}));
  events.push_back(event("response.output_item.added", {{"output_index", 0},
                                                        {"item",
                                                         {{"id", "msg_stops"},
                                                          {"type", "message"},
                                                          {"role", "assistant"},
                                                          {"status", "in_progress"},
                                                          {"content", json::array()}}}}));
  // With no text the part is never opened, so a pure refusal does not begin with an empty text
  // part.
  if (!text.empty()) {
    events.push_back(event(
        "response.content_part.added",
        at({{"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}})));
    for (const auto& piece : damage::pieces_of(text, kPieces))
      events.push_back(event("response.output_text.delta", at({{"delta", piece}})));
    // Repeats the full text after its deltas, so a reader can check what it has joined or use this
    // event alone.
    events.push_back(event("response.output_text.done", at({{"text", text}})));
  }
  if (!stop.refusal.empty()) {
    events.push_back(event("response.content_part.added",
                           at({{"part", {{"type", "refusal"}, {"refusal", ""}}}})));
    for (const auto& piece : damage::pieces_of(stop.refusal, kPieces)) {
      events.push_back(event("response.refusal.delta", at({{"delta", piece}})));
    }
    events.push_back(event("response.refusal.done", at({{"refusal", stop.refusal}})));
  }
  // The type of the last event must agree with the status inside it, so it is read from the result
  // and not worked out again from the reason.
  const std::string last =
      result["status"] == "incomplete" ? "response.incomplete" : "response.completed";
  events.push_back(event(last, {{"response", result}}));
  return Reply::sse(events);
}

// An empty reason becomes "end_turn"; any other is passed on as it is. `stop.refusal` is not read
// here, so what the reply says about its ending comes from `stop.reason`.
Reply anthropic(const std::string& text, const Stop& stop, bool stream, const Usage& usage) {
  const std::string reason = stop.reason.empty() ? "end_turn" : stop.reason;
  if (!stream) {
    json content = json::array();
    // Thinking goes before the text, the same order the stream uses, and carries a fixed
    // signature.
    if (!stop.reasoning.empty())
      content.push_back({{"type", "thinking"}, {"thinking", stop.reasoning}, {"signature", "sig"}});
    if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
    return Reply::json(
        {{"id", "msg_stops"},
         {"type", "message"},
         {"role", "assistant"},
         {"content", content},
         {"stop_reason", reason},
         {"stop_sequence", nullptr},
         {"usage", {{"input_tokens", usage.input}, {"output_tokens", usage.output}}}});
  }
  std::vector<std::string> events;
  // Input tokens appear only in this event, and the output count of 1 is replaced by the total in
  // message_delta, so a reader needs both events for the full usage.
  events.push_back(named_event(
      "message_start", {{"type", "message_start"},
                        {"message",
                         {{"id", "msg_stops"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"content", json::array()},
                          {"stop_reason", nullptr},
                          {"usage", {{"input_tokens", usage.input}, {"output_tokens", 1}}}}}}));
  // Moves on only after a thinking block: the text block has index 1 when there is reasoning and 0
  // when there is none.
  int index = 0;
  if (!stop.reasoning.empty()) {
    events.push_back(named_event("content_block_start",
                                 {{"type", "content_block_start"},
                                  {"index", index},
                                  {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}));
    for (const auto& piece : damage::pieces_of(stop.reasoning, kPieces)) {
      events.push_back(named_event("content_block_delta",
                                   {{"type", "content_block_delta"},
                                    {"index", index},
                                    {"delta", {{"type", "thinking_delta"}, {"thinking", piece}}}}));
    }
    // The signature belongs to the thinking block, so it has to come after the last thinking delta
    // and before the block is closed.
    events.push_back(named_event("content_block_delta",
                                 {{"type", "content_block_delta"},
                                  {"index", index},
                                  {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}));
    events.push_back(
        named_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  events.push_back(named_event("ping", {{"type", "ping"}}));
  // An empty text opens no block. Without reasoning too, the stream is just message_start, ping,
  // message_delta and message_stop, a valid answer with no content.
  if (!text.empty()) {
    events.push_back(
        named_event("content_block_start", {{"type", "content_block_start"},
                                            {"index", index},
                                            {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (const auto& piece : damage::pieces_of(text, kPieces)) {
      events.push_back(named_event("content_block_delta",
                                   {{"type", "content_block_delta"},
                                    {"index", index},
                                    {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    }
    events.push_back(
        named_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
  }
  // The stop reason, null in message_start, arrives here, after all blocks are closed.
  events.push_back(named_event("message_delta",
                               {{"type", "message_delta"},
                                {"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}},
                                {"usage", {{"output_tokens", usage.output}}}}));
  events.push_back(named_event("message_stop", {{"type", "message_stop"}}));
  return Reply::sse(events);
}

// The total is the plain sum: 10 in and 5 out give 15. Thought tokens are not counted apart.
json gemini_usage(const Usage& usage) {
  return {{"promptTokenCount", usage.input},
          {"candidatesTokenCount", usage.output},
          {"totalTokenCount", usage.input + usage.output}};
}

Reply gemini(const std::string& text, const Stop& stop, bool stream, const Usage& usage) {
  const std::string reason = stop.reason.empty() ? "STOP" : stop.reason;
  // A refusal wins over everything else: the text, the reasoning and the reason are all dropped,
  // and usage counts only the prompt.
  if (!stop.refusal.empty()) {
    // A blocked prompt: no candidate, only the feedback.
    const json blocked = {
        {"promptFeedback", {{"blockReason", stop.refusal}}},
        {"usageMetadata", {{"promptTokenCount", usage.input}, {"totalTokenCount", usage.input}}}};
    if (!stream) return Reply::json(blocked);
    // Gemini events are written straight into `pieces` with their own CRLF blank line, so they do
    // not go through `Reply::sse`, and the content type has to be set by hand.
    Reply reply;
    reply.content_type = "text/event-stream";
    reply.pieces.push_back(data_event(blocked) + "\r\n\r\n");
    return reply;
  }
  // Builds one candidate for both the whole answer and the stream. With no parts it has no
  // `content` at all, and with an empty `finish` no `finishReason`, which is how the chunks before
  // the last are told from the last.
  auto candidate = [&](const std::vector<std::string>& texts, const std::string& thought,
                       const std::string& finish) {
    json parts = json::array();
    // The `thought` flag is what separates reasoning from answer text; a reader that ignores it
    // would mix the two.
    if (!thought.empty()) parts.push_back({{"text", thought}, {"thought", true}});
    for (const auto& part : texts) parts.push_back({{"text", part}});
    json one = {{"index", 0}};
    if (!parts.empty()) one["content"] = {{"role", "model"}, {"parts", parts}};
    if (!finish.empty()) one["finishReason"] = finish;
    // Only this reason brings ratings, with one category marked as blocked.
    if (finish == "SAFETY") {
      one["safetyRatings"] = json::array({{{"category", "HARM_CATEGORY_DANGEROUS_CONTENT"},
                                           {"probability", "HIGH"},
                                           {"blocked", true}}});
    }
    return one;
  };
  if (!stream) {
    // An empty text becomes an empty list, not a list holding "", so that no empty part is written
    // and `content` can be left out.
    return Reply::json(
        {{"candidates", json::array({candidate(text.empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{text},
                                               stop.reasoning, reason)})},
         {"usageMetadata", gemini_usage(usage)}});
  }
  Reply reply;
  reply.content_type = "text/event-stream";
  std::vector<std::string> pieces = damage::pieces_of(text, kPieces);
  // Reasoning goes out whole in one event ahead of the text, while the text is split.
  if (!stop.reasoning.empty()) {
    reply.pieces.push_back(
        data_event({{"candidates", json::array({candidate({}, stop.reasoning, "")})}}) +
        "\r\n\r\n");
  }
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    reply.pieces.push_back(
        data_event({{"candidates", json::array({candidate({pieces[index]}, "", "")})}}) +
        "\r\n\r\n");
  }
  // The last event carries the finish reason and the usage; with content
  // filtered it carries no content at all.
  reply.pieces.push_back(data_event({{"candidates", json::array({candidate({}, "", reason)})},
                                     {"usageMetadata", gemini_usage(usage)}}) +
                         "\r\n\r\n");
  return reply;
}

}  // namespace

// Returns string literals, so the caller has nothing to free. A value outside the enumerators is
// named "chat", matching the fallback in `reply`.
const char* name(Format format) {
  switch (format) {
    case Format::kChat:
      return "chat";
    case Format::kResponses:
      return "responses";
    case Format::kAnthropic:
      return "anthropic";
    case Format::kGemini:
      return "gemini";
  }
  return "chat";
}

Reply reply(Format format, const std::string& answer, const Stop& stop, bool stream,
            const RecordedRequest& request, const Usage& usage, bool usage_choices_null) {
  // Only the answer is cut: reasoning and refusal are sent in full whatever the share. A share of
  // 0 gives an empty text, which the builders turn into a missing part, a missing block or null
  // content.
  const std::string text = head_share(answer, stop.text_share);
  switch (format) {
    case Format::kChat:
      // Only this format looks at the request, to see whether streamed usage was asked for, and
      // only it uses `usage_choices_null`.
      return chat(text, stop, stream, request, usage, usage_choices_null);
    case Format::kResponses:
      return responses(text, stop, stream, usage);
    case Format::kAnthropic:
      return anthropic(text, stop, stream, usage);
    case Format::kGemini:
      return gemini(text, stop, stream, usage);
  }
  return chat(text, stop, stream, request, usage, usage_choices_null);
}

// Gemini chooses streaming by the path, so it needs two routes, while each of the others has one.
// The model name is part of the Gemini paths, so a client must ask for exactly that model to reach
// them.
std::vector<std::string> paths(Format format) {
  switch (format) {
    case Format::kChat:
      return {"/v1/chat/completions"};
    case Format::kResponses:
      return {"/v1/responses"};
    case Format::kAnthropic:
      return {"/v1/messages"};
    case Format::kGemini:
      return {"/v1beta/models/fake-model:generateContent",
              "/v1beta/models/fake-model:streamGenerateContent"};
  }
  return {};
}

// Collects the system and user texts of any of the formats by looking for each format's fields in
// turn; nothing says which format the request is in. Texts are joined with no separator, so "ab"
// and "c" become "abc". A body that is not a JSON object gives two empty texts.
PromptText prompt_of(const RecordedRequest& request) {
  PromptText prompt;
  const json body = request.json();
  if (!body.is_object()) return prompt;
  // Takes a plain string or a list of parts and returns "" for anything else, so callers need not
  // check the type of the value first.
  auto texts_of = [](const json& content) {
    std::string out;
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return out;
    for (const auto& part : content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string())
        out += part["text"].get<std::string>();
    }
    return out;
  };
  if (body.contains("messages") && body["messages"].is_array()) {  // Chat Completions, Anthropic
    for (const auto& message : body["messages"]) {
      if (!message.is_object()) continue;
      // Only the role "system" goes to the system text; every other role, assistant included, is
      // added to the user text.
      std::string& into = message.value("role", "") == "system" ? prompt.system : prompt.user;
      into += texts_of(message.value("content", json()));
    }
  }
  // Appended, not assigned, so system messages already found in the list are kept.
  if (body.contains("system")) prompt.system += texts_of(body["system"]);              // Anthropic
  if (body.contains("instructions")) prompt.system += texts_of(body["instructions"]);  // Responses
  if (body.contains("input") && body["input"].is_array()) {
    for (const auto& item : body["input"]) {
      if (item.is_object()) prompt.user += texts_of(item.value("content", json()));
    }
  }
  if (body.contains("systemInstruction") && body["systemInstruction"].is_object()) {  // Gemini
    // Gemini keeps its text under `parts`, which has the same list shape as a `content` list, so
    // the same helper reads it.
    prompt.system += texts_of(body["systemInstruction"].value("parts", json()));
  }
  if (body.contains("contents") && body["contents"].is_array()) {
    for (const auto& item : body["contents"]) {
      // The role of an entry is not looked at, so earlier model turns also end up in the user
      // text.
      if (item.is_object()) prompt.user += texts_of(item.value("parts", json()));
    }
  }
  return prompt;
}

}  // namespace vellumor::fake_model::stops
