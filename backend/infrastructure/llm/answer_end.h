#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// How a model's answer ended, read from the providers' own words: OpenAI
// Chat Completions `finish_reason`, Responses `status` / `incomplete_details`,
// Anthropic `stop_reason`, Gemini `finishReason`. An answer stopped at its
// token limit is cut off, however whole it looks; so is a stream that ended
// without the event that closes it.
namespace vellumor::llm {

// The stop reason a body or a stream event carries, as the provider wrote it
// ("stop", "length", "end_turn", "max_tokens", "STOP", "MAX_TOKENS",
// "max_output_tokens", …); nullopt when it carries none.
std::optional<std::string> stop_reason_of(const nlohmann::json& body_or_event);

// True for the reasons that mean "stopped at the token limit".
bool is_length_stop(std::string_view reason);

// The end of one streamed answer, fed with every event's JSON in order.
class StreamEnd {
 public:
  void see(const nlohmann::json& event);
  // The data line "[DONE]" of Chat Completions streams.
  void see_done_marker() { closed_ = true; }

  // Throws AnswerCutOffError (with `delivered`) when the answer stopped at its
  // token limit or the stream ended without closing. Call only after the
  // stream ended by itself (not when the reader stopped it).
  void require_complete(const std::string& delivered) const;

  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  bool closed_ = false;
};

// Throws AnswerCutOffError with `content` when `finish_reason` is a length stop.
void require_not_cut_off(const std::string& finish_reason, const std::string& content);

}  // namespace vellumor::llm
