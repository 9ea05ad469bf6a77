#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Readers of the content shapes that OpenAI-compatible endpoints send.
namespace vellumor::llm::openai {

// A message's `content`: absent -> ""; a text -> trimmed; a list of parts ->
// the non-blank `text` of every part that is not reasoning, thinking, refusal
// or thought, joined by line feeds and trimmed; anything else -> its text form
// trimmed.
std::string normalize_chat_completion_content(const nlohmann::json& content);

// Text of one Chat Completions stream chunk: the first choice's delta
// `content` (a text unchanged, a list normalised, anything else "").
std::string extract_text_from_stream_chunk(const nlohmann::json& chunk);

// Text of one Responses stream event, by its `type`.
std::string extract_text_from_responses_chunk(const nlohmann::json& event);

// The joined message text of a Responses result ("" when none).
std::string responses_output_text(const nlohmann::json& response);

// The failure a stream event reports, or "" when it reports none: an `error`
// member, an event of type "error" or "response.failed".
std::string stream_event_error(const nlohmann::json& event);

}  // namespace vellumor::llm::openai
