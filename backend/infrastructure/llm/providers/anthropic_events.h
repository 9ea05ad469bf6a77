#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Readers of Anthropic Messages answers and of the event shapes that
// Claude-compatible gateways send.
namespace vellumor::llm::anthropic {

// Text of one content block of a non-streamed answer; thinking and tool
// blocks give "".
std::string extract_text_from_content_block(const nlohmann::json& block);

// Tolerant reader of one raw event text: Anthropic deltas, OpenAI-style
// `choices` deltas and bare deltas. Uses the data of the event's last "data:"
// line. Returns "" for events without text. Throws EndpointError for an event
// of type "error", TransientStreamError when its error is an overload or a
// rate limit.
std::string parse_sse_event(std::string_view event);

// Strict reader for the fallback stream: only text deltas of content blocks.
// Throws for an "error" event as parse_sse_event does.
std::string parse_strict_event(std::string_view event);

}  // namespace vellumor::llm::anthropic
