/*
 * Spoils a clean answer in chosen ways and packs it as a provider's HTTP reply. The text passes
 * through the modes in list order; a mode rewrites it, sets a field in Damaged, or both. The four
 * reply functions then turn those fields into a stop reason, a shortened body or event list, and a
 * delay. Nothing here sleeps or touches a socket: the server does that later, from the fields set
 * in the Reply. Cuts in the text itself fall on UTF-8 character boundaries.
 */
#include "fake_model_server/damage.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "fake_model_server/wire.h"

namespace vellumor::fake_model::damage {

using nlohmann::ordered_json;

namespace {

// The one table behind all_modes, name and mode_named, so a mode left out of it cannot be listed
// or looked up. The array size must match the entries: a larger one leaves a pair with a null
// label, which mode_named would compare against.
constexpr std::array<std::pair<Mode, const char*>, 11> kNames{{
    {Mode::kCutAtLength, "cut_at_length"},
    {Mode::kDroppedConnection, "dropped_connection"},
    {Mode::kPreambleSignOff, "preamble_sign_off"},
    {Mode::kThinkBlock, "think_block"},
    {Mode::kTemplateTokens, "template_tokens"},
    {Mode::kSloppyJson, "sloppy_json"},
    {Mode::kWrapperKey, "wrapper_key"},
    {Mode::kListForObject, "list_for_object"},
    {Mode::kEmpty, "empty"},
    {Mode::kEnglish, "english"},
    {Mode::kFirstByteDelay, "first_byte_delay"},
}};

// UTF-8 bytes after the first of a character have the bit form 10xxxxxx. The cast keeps the test
// independent of whether char is signed.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `share` of the text, ending on a character boundary.
std::string head_share(const std::string& text, double share) {
  // Rounds down, then moves forward to the next character start. Four Chinese characters take 12
  // bytes: a share of 0.6 gives 7, bytes 7 and 8 are continuation bytes, so the cut lands at 9 and
  // three characters remain.
  std::size_t end = static_cast<std::size_t>(static_cast<double>(text.size()) * share);
  while (end < text.size() && continuation_byte(text[end])) ++end;
  return text.substr(0, end);
}

// Counts only objects and arrays as JSON. A bare number or quoted string parses too, but the modes
// treat it as plain prose. The ordered type keeps the keys in their original order when the value
// is written back.
std::optional<ordered_json> as_json(const std::string& text) {
  auto parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_structured()) return std::nullopt;
  return parsed;
}

// The first string leaf of a JSON value, for a token leaked inside a value.
ordered_json* first_string(ordered_json& value) {
  // Searches depth first and returns a pointer into the given tree, so the caller can change the
  // leaf in place. The pointer lasts only as long as that tree; null means there is no string at
  // all.
  if (value.is_string()) return &value;
  if (!value.is_structured()) return nullptr;
  for (auto& child : value) {
    if (auto* found = first_string(child)) return found;
  }
  return nullptr;
}

constexpr const char* kEnglishSentence =
    "The young swordsman stepped through the city gate and looked back at the road he had "
    "travelled. ";

// Repeats the sentence until the result is longer than half the given byte count. The sentence has
// 96 bytes, so 300 bytes ask for at least 151 and get two sentences (192). Zero bytes still get
// one sentence, so an empty string does not stay empty.
std::string english_text(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes / 2 + 1) out += kEnglishSentence;
  return out;
}

// Rewrites the tree in place, sizing each new string by the one it replaces. Numbers, booleans and
// nulls stay as they are.
void to_english(ordered_json& value) {
  if (value.is_string()) {
    value = english_text(value.get<std::string>().size());
    return;
  }
  // Keys stay: a model that answers in English still fills the asked fields.
  if (value.is_structured()) {
    for (auto& child : value) to_english(child);
  }
}

std::string quoted(const std::string& text, bool single) {
  // Single quotes are used only for text that needs no escaping for a quote, backslash or newline.
  // Other strings fall back to normal double-quoted JSON, so the damage stays in the style and the
  // value can still be recovered.
  if (single && text.find('\'') == std::string::npos && text.find('\\') == std::string::npos &&
      text.find('\n') == std::string::npos) {
    return "'" + text + "'";
  }
  return ordered_json(text).dump();
}

// JSON as a careless model writes it: keys in Chinese quotes, strings in
// single quotes, a comment before the first member, a comma after the last.
void write_sloppy(const ordered_json& value, std::string& out, int depth) {
  // Nested values start on the line their parent has begun, so only members and the closing
  // bracket are indented here. At depth 0, {"a":1} becomes an opening brace, the comment line, the
  // key in curly quotes with 1 and a comma, then the closing brace. A top-level array gets no
  // comment line.
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closing_indent(static_cast<std::size_t>(depth) * 2, ' ');
  if (value.is_object()) {
    out += "{\n";
    if (depth == 0) out += indent + "// 以下为结果\n";
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += indent + "\xE2\x80\x9C" + it.key() + "\xE2\x80\x9D: ";
      write_sloppy(it.value(), out, depth + 1);
      out += ",\n";
    }
    out += closing_indent + "}";
  } else if (value.is_array()) {
    out += "[\n";
    for (const auto& item : value) {
      out += indent;
      write_sloppy(item, out, depth + 1);
      out += ",\n";
    }
    out += closing_indent + "]";
  } else if (value.is_string()) {
    out += quoted(value.get<std::string>(), true);
  } else {
    out += value.dump();
  }
}

// Applies one mode. The caller has moved answer.text into the text parameter, so code here must
// work on the parameter and use answer only for the other fields.
std::string damaged_by(Mode mode, std::string text, Damaged& answer, const Options& options) {
  switch (mode) {
    case Mode::kCutAtLength:
      answer.cut_at_length = true;
      return head_share(text, 0.6);
    case Mode::kDroppedConnection:
      answer.drop_connection = true;
      return head_share(text, 0.6);
    case Mode::kPreambleSignOff:
      return "好的，下面是您要的内容：\n\n" + text +
             "\n\n（本章完）\n希望你喜欢！如需修改请告诉我。";
    case Mode::kThinkBlock:
      return "<think>\n用户要我写这一段。我先想想人物的动机，再想想场景……\n</think>\n\n" + text;
    case Mode::kTemplateTokens: {
      if (auto json = as_json(text)) {
        // The token goes inside the string, so the object itself still parses; the token added
        // after the dump is what breaks the JSON as a whole.
        if (auto* leaf = first_string(*json)) *leaf = leaf->get<std::string>() + "<|endoftext|>";
        return json->dump() + "<|im_end|>";
      }
      // In prose the token lands at the end of the first line, before its newline. Text of a
      // single line gets only the tokens at the end.
      const auto paragraph = text.find('\n');
      if (paragraph != std::string::npos) text.insert(paragraph, "</s>");
      return text + "<|im_end|>\n<|endoftext|>";
    }
    case Mode::kSloppyJson: {
      auto json = as_json(text);
      if (!json) return text;
      std::string out;
      write_sloppy(*json, out, 0);
      return out;
    }
    case Mode::kWrapperKey: {
      auto json = as_json(text);
      return json ? ordered_json{{"result", *json}}.dump(2) : text;
    }
    case Mode::kListForObject: {
      auto json = as_json(text);
      // An answer that is already an array is left alone, since wrapping it would give a list of
      // lists.
      return json && json->is_object() ? ordered_json::array({*json}).dump(2) : text;
    }
    case Mode::kEmpty:
      return "";
    case Mode::kEnglish: {
      if (auto json = as_json(text)) {
        to_english(*json);
        return json->dump(2);
      }
      return english_text(text.size());
    }
    case Mode::kFirstByteDelay:
      answer.first_byte_delay_ms = options.first_byte_delay_ms;
      return text;
  }
  return text;
}

constexpr std::size_t kStreamPieces = 8;

// A stream cut by a dropped connection: the text's pieces without the events
// that close it.
Reply dropped(std::vector<std::string> events, std::size_t opening, std::size_t pieces) {
  // Keeps the opening events and one event per text piece. The opening count must equal the number
  // of events the wire format puts before its first piece: too small loses text, too large lets
  // closing events through.
  events.resize(opening + pieces);
  Reply reply = Reply::sse(events);
  reply.break_after_pieces = true;
  return reply;
}

Reply with_delay(Reply reply, const Damaged& answer) {
  reply.first_byte_delay_ms = answer.first_byte_delay_ms;
  return reply;
}

}  // namespace

const std::vector<Mode>& all_modes() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<Mode> modes = [] {
    std::vector<Mode> all;
    for (const auto& [mode, label] : kNames) all.push_back(mode);
    return all;
  }();
  return modes;
}

std::string name(Mode mode) {
  for (const auto& [each, label] : kNames) {
    if (each == mode) return label;
  }
  return "";
}

std::optional<Mode> mode_named(std::string_view wanted) {
  for (const auto& [mode, label] : kNames) {
    if (wanted == label) return mode;
  }
  return std::nullopt;
}

Damaged apply(const std::vector<Mode>& modes, const std::string& clean, const Options& options) {
  Damaged answer;
  answer.text = clean;
  // Order matters because each mode sees the previous result. Wrapping {"a":"bcdef"} and then
  // cutting gives a cut wrapper; cutting first leaves 7 of 13 bytes, which no longer parse, so the
  // wrapper mode does nothing. Fields set by earlier modes are kept.
  for (Mode mode : modes) answer.text = damaged_by(mode, std::move(answer.text), answer, options);
  return answer;
}

std::vector<std::string> pieces_of(const std::string& text, std::size_t count) {
  std::vector<std::string> pieces;
  if (count == 0) count = 1;
  // Adding one keeps the number of pieces within count: 20 bytes in 8 pieces give a step of 3 and
  // 7 pieces, the last of 2 bytes. Pieces may grow to finish a character. Empty text gives no
  // pieces.
  const std::size_t step = text.size() / count + 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start + step < text.size() ? start + step : text.size();
    while (end < text.size() && continuation_byte(text[end])) ++end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

Reply chat_reply(const Damaged& answer, bool stream) {
  const std::string finish = answer.cut_at_length ? "length" : "stop";
  if (!stream) {
    if (answer.drop_connection) {
      Reply reply = Reply::text(200, wire::chat_answer(answer.text, 0, 0, finish).dump());
      // Halves the serialised JSON, on top of the cut already made in the text, so the end of the
      // document is missing. This cut counts bytes and may split a character.
      reply.body.resize(reply.body.size() / 2);
      reply.content_type = "application/json";
      return with_delay(reply, answer);
    }
    return with_delay(Reply::json(wire::chat_answer(answer.text, 0, 0, finish)), answer);
  }
  const auto pieces = pieces_of(answer.text, kStreamPieces);
  auto events = wire::chat_stream_ending(pieces, finish);
  if (answer.drop_connection) return with_delay(dropped(events, 1, pieces.size()), answer);
  return with_delay(Reply::sse(events), answer);
}

Reply responses_reply(const Damaged& answer, bool stream) {
  const std::string finish = answer.cut_at_length ? "length" : "stop";
  if (!stream) {
    Reply reply = Reply::json(wire::responses_answer({answer.text}, 0, 0, finish));
    if (answer.drop_connection) reply.body.resize(reply.body.size() / 2);
    return with_delay(reply, answer);
  }
  const auto pieces = pieces_of(answer.text, kStreamPieces);
  auto events = wire::responses_stream_ending(pieces, finish);
  if (answer.drop_connection) return with_delay(dropped(events, 4, pieces.size()), answer);
  return with_delay(Reply::sse(events), answer);
}

Reply anthropic_reply(const Damaged& answer, bool stream) {
  const std::string stop = answer.cut_at_length ? "max_tokens" : "end_turn";
  if (!stream) {
    Reply reply = Reply::json(wire::anthropic_answer({answer.text}, 0, 0, stop));
    if (answer.drop_connection) reply.body.resize(reply.body.size() / 2);
    return with_delay(reply, answer);
  }
  const auto pieces = pieces_of(answer.text, kStreamPieces);
  auto events = wire::anthropic_stream_ending(pieces, stop);
  if (answer.drop_connection) return with_delay(dropped(events, 3, pieces.size()), answer);
  return with_delay(Reply::sse(events), answer);
}

Reply gemini_reply(const Damaged& answer, bool stream) {
  const std::string finish = answer.cut_at_length ? "MAX_TOKENS" : "STOP";
  if (!stream) {
    Reply reply = Reply::json(wire::gemini_answer({answer.text}, {}, 0, 0, finish));
    if (answer.drop_connection) reply.body.resize(reply.body.size() / 2);
    return with_delay(reply, answer);
  }
  auto pieces = pieces_of(answer.text, kStreamPieces);
  // Here the stream is not shortened through dropped(): an empty finish reason is passed instead,
  // and the break is set directly on the reply.
  if (answer.drop_connection) {
    // Every piece but the closing one, whose finish reason never comes.
    auto events = wire::gemini_stream_ending(pieces, "");
    Reply reply = Reply::sse(events);
    reply.break_after_pieces = true;
    return with_delay(reply, answer);
  }
  // Empty text has no pieces, so one empty piece is passed on to give the finish reason something
  // to travel with.
  if (pieces.empty()) pieces.push_back("");
  return with_delay(Reply::sse(wire::gemini_stream_ending(pieces, finish)), answer);
}

}  // namespace vellumor::fake_model::damage
