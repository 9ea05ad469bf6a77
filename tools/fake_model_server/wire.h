#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Bodies and event streams in the providers' real wire formats, for scripting
// the fake model server. Streams are lists of event texts for Reply::sse.
namespace vellumor::fake_model::wire {

// OpenAI Responses API: a result with one message of "output_text" parts.
nlohmann::json responses_answer(const std::vector<std::string>& texts, int input_tokens = 0, int output_tokens = 0);
// Responses stream as the API sends it: created, in_progress, the message item
// and its part added, one output_text delta per piece, then the done events
// (which repeat the whole text) and completed.
std::vector<std::string> responses_stream(const std::vector<std::string>& pieces);

// Chat Completions: one choice whose message content is `content` (a text or
// a list of parts).
nlohmann::json chat_answer(const nlohmann::json& content, int prompt_tokens = 0, int completion_tokens = 0);
// Chat Completions stream: a role chunk with empty content, one chunk per
// piece, a closing chunk with finish_reason "stop", then "[DONE]".
std::vector<std::string> chat_stream(const std::vector<std::string>& pieces);

// Anthropic Messages: text blocks and usage.
nlohmann::json anthropic_answer(const std::vector<std::string>& texts, int input_tokens = 0, int output_tokens = 0);
// Anthropic stream: message_start, content_block_start, ping, one text delta
// per piece, content_block_stop, message_delta, message_stop.
std::vector<std::string> anthropic_stream(const std::vector<std::string>& pieces);

// Gemini generateContent answer; `thought` parts are marked "thought": true.
nlohmann::json gemini_answer(const std::vector<std::string>& texts, const std::vector<std::string>& thoughts = {},
                             int prompt_tokens = 0, int candidate_tokens = 0);
// Gemini stream (alt=sse): one answer object per piece.
std::vector<std::string> gemini_stream(const std::vector<std::string>& pieces);

// OpenAI embeddings answer.
nlohmann::json embeddings(const std::vector<std::vector<double>>& vectors);
// OpenAI-style model list.
nlohmann::json model_list(const std::vector<std::string>& ids, const std::string& owned_by = "fake");

// An error body in the OpenAI shape.
nlohmann::json error_body(const std::string& message);

}  // namespace vellumor::fake_model::wire
