#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Bodies and event streams in the providers' real wire formats, for scripting
// the fake model server. Streams are lists of event texts for Reply::sse.
namespace vellumor::fake_model::wire {

// OpenAI Responses API: a result with one message of "output_text" parts.
// `finish` "length" makes the result "incomplete" with the reason
// "max_output_tokens", as the API reports an answer cut at its token limit.
nlohmann::json responses_answer(const std::vector<std::string>& texts, int input_tokens = 0,
                                int output_tokens = 0, const std::string& finish = "stop");
// Responses stream as the API sends it: created, in_progress, the message item
// and its part added, one output_text delta per piece, then the done events
// (which repeat the whole text) and completed.
std::vector<std::string> responses_stream(const std::vector<std::string>& pieces);
// The same ending as `finish` says: "length" ends with "response.incomplete".
std::vector<std::string> responses_stream_ending(const std::vector<std::string>& pieces,
                                                 const std::string& finish);

// Chat Completions: one choice whose message content is `content` (a text or
// a list of parts).
nlohmann::json chat_answer(const nlohmann::json& content, int prompt_tokens = 0,
                           int completion_tokens = 0, const std::string& finish_reason = "stop");
// Chat Completions stream: a role chunk with empty content, one chunk per
// piece, a closing chunk with finish_reason "stop", then "[DONE]".
std::vector<std::string> chat_stream(const std::vector<std::string>& pieces);
// The same with another finish reason in the closing chunk ("length").
std::vector<std::string> chat_stream_ending(const std::vector<std::string>& pieces,
                                            const std::string& finish_reason);

// Anthropic Messages: text blocks and usage.
nlohmann::json anthropic_answer(const std::vector<std::string>& texts, int input_tokens = 0,
                                int output_tokens = 0, const std::string& stop_reason = "end_turn");
// Anthropic stream: message_start, content_block_start, ping, one text delta
// per piece, content_block_stop, message_delta, message_stop.
std::vector<std::string> anthropic_stream(const std::vector<std::string>& pieces);
// The same with another stop reason in message_delta ("max_tokens").
std::vector<std::string> anthropic_stream_ending(const std::vector<std::string>& pieces,
                                                 const std::string& stop_reason);

// Gemini generateContent answer; `thought` parts are marked "thought": true.
nlohmann::json gemini_answer(const std::vector<std::string>& texts,
                             const std::vector<std::string>& thoughts = {}, int prompt_tokens = 0,
                             int candidate_tokens = 0, const std::string& finish_reason = "STOP");
// Gemini stream (alt=sse): one answer object per piece; the last one carries
// the finish reason "STOP".
std::vector<std::string> gemini_stream(const std::vector<std::string>& pieces);
// The same with another finish reason on the last piece ("MAX_TOKENS").
std::vector<std::string> gemini_stream_ending(const std::vector<std::string>& pieces,
                                              const std::string& finish_reason);

// OpenAI embeddings answer.
nlohmann::json embeddings(const std::vector<std::vector<double>>& vectors);
// OpenAI-style model list.
nlohmann::json model_list(const std::vector<std::string>& ids,
                          const std::string& owned_by = "fake");

// An error body in the OpenAI shape.
nlohmann::json error_body(const std::string& message);

}  // namespace vellumor::fake_model::wire
