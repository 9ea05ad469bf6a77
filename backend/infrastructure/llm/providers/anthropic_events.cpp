/*
 * Pulls answer text out of Messages-style JSON, both from the content blocks of a whole answer and
 * from single server-sent events. The two event readers start alike: last_data_json turns the raw
 * event into JSON, and an event of type "error" leaves through throw_error_event as an exception.
 * The tolerant reader then tries several shapes, from the most specific to the loosest, while the
 * strict one accepts a single shape. Nothing is kept between calls, so gathering the pieces and
 * noting the stop reason are left to the caller.
 */
#include "infrastructure/llm/providers/anthropic_events.h"

#include "common/text/unicode.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/providers/provider_json.h"
#include "infrastructure/llm/sse_reader.h"

namespace vellumor::llm::anthropic {

namespace {

bool is_nonblank_text(const nlohmann::json& value) {
  return value.is_string() && !text::is_blank(value.get<std::string>());
}

bool is_nonempty_text(const nlohmann::json* value) {
  return value != nullptr && value->is_string() && !value->get<std::string>().empty();
}

// Gives null for a non-object as well as for a missing key, so lookups can be chained without type
// checks. The pointer refers into `object` and is valid only while that value lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string json_text(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false);
  } catch (const nlohmann::json::exception&) {
    // The first dump throws when a string holds invalid UTF-8. This one puts replacement
    // characters there, so writing out an odd body does not hide the error being reported.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// The data of the event's last "data:" line as JSON, or null.
nlohmann::json last_data_json(std::string_view event) {
  auto lines = sse_data_lines(text::strip(event));
  // Becomes a JSON null, which both readers turn into "". A final "[DONE]" takes the same way,
  // because it does not parse as JSON.
  if (lines.empty() || lines.back().empty()) return nullptr;
  auto parsed = nlohmann::json::parse(lines.back(), nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

std::string type_of(const nlohmann::json& data) {
  const auto* type = member(data, "type");
  return type != nullptr && type->is_string() ? type->get<std::string>() : "";
}

// An error event ends the stream as a failure; read as "no text" it would
// let a broken stream pass for a finished one. Overload and a rate limit
// pass by themselves.
[[noreturn]] void throw_error_event(const nlohmann::json& data) {
  const auto* error = member(data, "error");
  const std::string kind = error != nullptr ? type_of(*error) : "";
  // The kind travels in the exception, and the streaming code picks status 429 or 529 from it once
  // it gives up.
  if (kind == "overloaded_error" || kind == "rate_limit_error") {
    throw TransientStreamError(kind, json_text(data), upstream_error_text(data));
  }
  throw EndpointError(upstream_error_text(data));
}

}  // namespace

std::string extract_text_from_content_block(const nlohmann::json& block) {
  if (block.is_null()) return "";
  if (block.is_string()) return block.get<std::string>();
  if (!block.is_object()) return "";
  // The first non-blank string wins: {"text": " ", "content": "Hi"} gives "Hi". A "content" that
  // holds an array is passed over.
  for (const char* name : {"text", "content", "value"}) {
    if (const auto* value = member(block, name); value && is_nonblank_text(*value))
      return value->get<std::string>();
  }
  const std::string type = type_of(block);
  if (type == "json" || type == "input_json" || type == "output_json") {
    if (const auto* value = member(block, "json")) return json_text(*value);
  }
  return "";
}

std::string parse_sse_event(std::string_view event) {
  nlohmann::json data = last_data_json(event);
  if (!data.is_object()) return "";
  const std::string type = type_of(data);
  if (type == "error") throw_error_event(data);
  // A text_delta is settled here even when its text is empty. Other delta types fall through to
  // the looser checks below.
  if (type == "content_block_delta") {
    const auto* delta = member(data, "delta");
    if (delta != nullptr && type_of(*delta) == "text_delta") {
      const auto* delta_text = member(*delta, "text");
      return delta_text != nullptr && delta_text->is_string() ? delta_text->get<std::string>() : "";
    }
  }
  if (type == "content_block_start") {
    const auto* block = member(data, "content_block");
    if (block != nullptr && type_of(*block) == "text" && is_nonempty_text(member(*block, "text"))) {
      return (*block)["text"].get<std::string>();
    }
  }
  // A non-empty `choices` array settles the event: only its first entry is read, and if that has
  // no text the result is "" without trying the later shapes.
  if (const auto* choices = member(data, "choices");
      choices && choices->is_array() && !choices->empty()) {
    const auto* delta = member((*choices)[0], "delta");
    if (delta != nullptr) {
      if (is_nonempty_text(member(*delta, "content")))
        return (*delta)["content"].get<std::string>();
      if (is_nonempty_text(member(*delta, "text"))) return (*delta)["text"].get<std::string>();
    }
    return "";
  }
  if (const auto* delta = member(data, "delta"); delta && delta->is_object()) {
    // Tests for non-empty, not non-blank: a piece such as " " or "\n" belongs to the answer, and
    // dropping it would glue words together.
    if (is_nonempty_text(member(*delta, "text"))) return (*delta)["text"].get<std::string>();
    if (is_nonempty_text(member(*delta, "content"))) return (*delta)["content"].get<std::string>();
  }
  if (const auto* value = member(data, "text"); value && is_nonblank_text(*value))
    return value->get<std::string>();
  if (const auto* value = member(data, "content"); value && is_nonblank_text(*value))
    return value->get<std::string>();
  return "";
}

std::string parse_strict_event(std::string_view event) {
  nlohmann::json data = last_data_json(event);
  if (!data.is_object()) return "";
  const std::string type = type_of(data);
  if (type == "error") throw_error_event(data);
  if (type != "content_block_delta") return "";
  const auto* delta = member(data, "delta");
  if (delta == nullptr || type_of(*delta) != "text_delta") return "";
  const auto* delta_text = member(*delta, "text");
  return delta_text != nullptr && delta_text->is_string() ? delta_text->get<std::string>() : "";
}

}  // namespace vellumor::llm::anthropic
