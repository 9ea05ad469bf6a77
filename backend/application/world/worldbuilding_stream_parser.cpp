/*
 * Turns a model's streamed JSON text into events per dimension, and into a final set of slices
 * once the stream has ended. Each chunk is appended to one buffer, in which feed looks for the
 * opening brace of each unpublished dimension, tries to parse the object and publishes it when it
 * validates. Brace positions and published values are remembered between chunks, so work and
 * events are not repeated. The final parse reads the whole buffer through increasingly lenient
 * attempts and falls back to collecting the dimensions that can be read one by one.
 */
#include "application/world/worldbuilding_stream_parser.h"

#include "common/text/unicode.h"
#include "infrastructure/json_stream/json_stream.h"
#include "infrastructure/llm_json/llm_json_parse.h"

namespace vellumor::application::world {

namespace {

using nlohmann::ordered_json;

ordered_json event(std::string_view type, const std::string& key) {
  ordered_json value = ordered_json::object();
  value["type"] = type;
  value["key"] = key;
  return value;
}

// Backslash pairs first, then the escapes of line feed, tab and quote.
std::string decode_simple_escapes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Consuming both characters of a pair keeps the second backslash from starting another escape:
    // two backslashes followed by n give one backslash and an n, not a line feed. Other escapes,
    // and a lone backslash at the end, are copied unchanged.
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char next = raw[i + 1];
      if (next == '\\') {
        out += '\\';
        ++i;
        continue;
      }
      if (next == 'n') {
        out += '\n';
        ++i;
        continue;
      }
      if (next == 't') {
        out += '\t';
        ++i;
        continue;
      }
      if (next == '"') {
        out += '"';
        ++i;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw body of `"key": "..."` once the string is closed.
std::optional<std::string> closed_string_value(const std::string& text, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  std::size_t from = 0;
  while ((from = text.find(quoted, from)) != std::string::npos) {
    std::size_t pos = from + quoted.size();
    while (pos < text.size() && is_blank_byte(text[pos])) ++pos;
    // The quoted key may also occur as a value; without a colon behind it, the search moves on to
    // the next occurrence.
    if (pos >= text.size() || text[pos] != ':') {
      from += quoted.size();
      continue;
    }
    ++pos;
    while (pos < text.size() && is_blank_byte(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != '"') {
      from += quoted.size();
      continue;
    }
    const std::size_t start = pos + 1;
    for (std::size_t end = start; end < text.size(); ++end) {
      // Steps over the escaped character, so an escaped quote does not end the string.
      if (text[end] == '\\') {
        ++end;
        continue;
      }
      if (text[end] == '"') return text.substr(start, end - start);
    }
    return std::nullopt;  // still open
  }
  return std::nullopt;
}

}  // namespace

// Sends a "field" event for each value that differs from the last one sent, then one "dimension"
// event with the full content. Inserting into emitted_ makes feed skip this dimension from then
// on.
void WorldbuildingStreamIncrementalParser::publish(const std::string& dimension,
                                                   const ordered_json& content,
                                                   std::vector<ordered_json>& events) {
  auto& last = last_values_[dimension];
  for (const auto& [field, value] : content.items()) {
    const std::string field_value = value.get<std::string>();
    auto it = last.find(field);
    if (it != last.end() && it->second == field_value) continue;
    last[field] = field_value;
    ordered_json field_event = event("field", dimension);
    field_event["field"] = field;
    field_event["value"] = field_value;
    events.push_back(std::move(field_event));
  }
  emitted_.insert(dimension);
  ordered_json done = event("dimension", dimension);
  done["content"] = content;
  events.push_back(std::move(done));
}

void WorldbuildingStreamIncrementalParser::try_string_value(const std::string& dimension,
                                                            std::vector<ordered_json>& events) {
  // Handles a dimension given as plain text instead of an object. Nothing happens until the
  // closing quote has arrived.
  const auto raw = closed_string_value(buffer_, dimension);
  if (!raw) return;
  ordered_json single = ordered_json::object();
  single[dimension] = decode_simple_escapes(*raw);
  // A dimension of one field named like itself: never complete with the
  // delivered contract, so it is looked at again on the next chunk.
  ordered_json validated = validate_complete_dimension_fields(dimension, single, contract_);
  if (!validated.empty()) publish(dimension, validated, events);
}

// If a chunk ends inside `"geography": {`, that dimension yields "dimension_start" now; its
// "field" and "dimension" events follow from the later call in which the object closes and
// validates.
std::vector<ordered_json> WorldbuildingStreamIncrementalParser::feed(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<ordered_json> events;
  for (const auto& dimension : contract_.dimensions) {
    const std::string& key = dimension.key;
    if (emitted_.count(key)) continue;
    auto brace = brace_positions_.find(key);
    if (brace == brace_positions_.end()) {
      const auto found = json_stream::find_key_object_brace_start(buffer_, key);
      if (!found) {
        try_string_value(key, events);
        continue;
      }
      // The position can be kept because the buffer only grows at its end, so text already found
      // does not move.
      brace = brace_positions_.emplace(key, *found).first;
      if (started_.insert(key).second) events.push_back(event("dimension_start", key));
    }
    // Positions are in code points; a missing close or bad JSON is tried
    // again on a later chunk.
    const auto object = json_stream::try_parse_json_object(buffer_, brace->second);
    if (!object) continue;
    ordered_json validated = validate_complete_dimension_fields(key, object->first, contract_);
    if (validated.empty()) continue;
    // Publishing is final for a dimension, so each contract field is confirmed present before it
    // happens.
    bool complete = true;
    for (const auto& [field, label] : dimension.fields)
      complete = complete && validated.contains(field);
    if (complete) publish(key, validated, events);
  }
  return events;
}

// Searches the buffer afresh without using or changing the streaming state, so it also returns
// dimensions already published.
ordered_json WorldbuildingStreamIncrementalParser::snapshot() const {
  ordered_json slices = ordered_json::object();
  for (const auto& dimension : contract_.dimensions) {
    const auto brace = json_stream::find_key_object_brace_start(buffer_, dimension.key);
    if (!brace) continue;
    const auto object = json_stream::try_parse_json_object(buffer_, *brace);
    if (!object) continue;
    ordered_json validated =
        validate_complete_dimension_fields(dimension.key, object->first, contract_);
    if (!validated.empty()) slices[dimension.key] = std::move(validated);
  }
  return slices;
}

ordered_json WorldbuildingStreamIncrementalParser::parse_full_worldbuilding(
    const TextFilter& sanitize, const TextFilter& repair) const {
  std::string answer = sanitize ? sanitize(buffer_) : buffer_;
  if (text::is_blank(answer)) return ordered_json::object();
  answer = text::strip(answer);

  // The false argument turns exceptions off: bad text gives a discarded value, which each later
  // attempt tests for.
  ordered_json parsed = ordered_json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) {
    // The reader every other structured answer goes through: a careless
    // model's trailing commas, single quotes, Chinese quotes and comments.
    llm_json::LlmJsonParse tolerant = llm_json::parse_llm_json_to_dict(answer);
    if (tolerant.value) parsed = std::move(*tolerant.value);
  }
  if (parsed.is_discarded() && repair) {
    // The repaired text stays in `answer`, so the brace cut below works on it if this parse fails
    // too.
    answer = repair(answer);
    parsed = ordered_json::parse(answer, nullptr, false);
  }
  if (parsed.is_discarded()) {
    // Cuts away prose around the JSON: `Result: {"a": 1} done` becomes `{"a": 1}`. Without a
    // usable pair of braces the text is parsed once more as it stands.
    const auto open = answer.find('{');
    const auto close = answer.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      answer = answer.substr(open, close - open + 1);
      if (repair) answer = repair(answer);
    }
    parsed = ordered_json::parse(answer, nullptr, false);
  }
  // An array or bare value ends here as well. The snapshot reads the raw buffer_, not the
  // sanitised or repaired `answer`.
  if (parsed.is_discarded() || !parsed.is_object()) return snapshot();
  // Accepts an answer wrapped in an outer "worldbuilding" object. The assignment copies the inner
  // object before the outer one is replaced.
  if (parsed.contains("worldbuilding") && parsed["worldbuilding"].is_object())
    parsed = parsed["worldbuilding"];

  ordered_json slices = ordered_json::object();
  for (const auto& dimension : contract_.dimensions) {
    if (!parsed.contains(dimension.key) || !parsed[dimension.key].is_object()) continue;
    ordered_json validated =
        validate_complete_dimension_fields(dimension.key, parsed[dimension.key], contract_);
    // An incomplete dimension is left out of the result, not added as an empty object.
    if (!validated.empty()) slices[dimension.key] = std::move(validated);
  }
  return slices;
}

}  // namespace vellumor::application::world
