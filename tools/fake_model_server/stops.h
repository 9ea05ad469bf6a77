#pragma once

#include <string>
#include <vector>

#include "fake_model_server/fake_model_server.h"

// Answers that end the way the vendors document for refusals, content-policy
// stops, pauses and spent limits, with the usage each vendor reports, in each
// wire format, streamed or whole. A test names the shape (`Stop`) and gets the
// reply its provider would send for a given answer text.
namespace vellumor::fake_model::stops {

enum class Format { kChat, kResponses, kAnthropic, kGemini };
const char* name(Format format);  // "chat", "responses", "anthropic", "gemini"

struct Stop {
  // The vendor's stop reason as it writes it ("content_filter", "refusal",
  // "pause_turn", "SAFETY", "max_output_tokens", …); "" keeps the normal one.
  std::string reason;
  // Share of the answer sent before the stop: 1 the whole, 0 no text.
  double text_share = 1.0;
  // The documented refusal: Chat Completions `message.refusal` /
  // `delta.refusal`, Responses refusal events, Gemini's
  // `promptFeedback.blockReason` (no candidate at all). "" for none.
  std::string refusal;
  // Reasoning sent before the text (`reasoning_content`, Anthropic thinking,
  // Gemini thought parts); "" for none.
  std::string reasoning;
  // A Chat Completions stream whose chunks never carry a finish_reason,
  // ended by "[DONE]" alone.
  bool no_finish_reason = false;
};

// The counts every reply reports in its vendor's usage shape.
struct Usage {
  int input = 120;
  int output = 345;
};

// The reply of `format` for `answer` ended as `stop`. A Chat Completions
// stream carries its usage chunk (`choices: []`) only when the request asked
// for it (`stream_options.include_usage`); `usage_choices_null` sends
// `choices: null` there, as some compatible servers do.
Reply reply(Format format, const std::string& answer, const Stop& stop, bool stream,
            const RecordedRequest& request, const Usage& usage = {},
            bool usage_choices_null = false);

// The request path a provider of `format` posts to (Gemini: the model
// "fake-model", streamed or not).
std::vector<std::string> paths(Format format);

// The prompt texts (system and user) a request of any of the formats carries.
struct PromptText {
  std::string system;
  std::string user;
};
PromptText prompt_of(const RecordedRequest& request);

}  // namespace vellumor::fake_model::stops
