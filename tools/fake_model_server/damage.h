#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_model_server/fake_model_server.h"

// Well-formed answers damaged the way real models damage them: hosted ones at
// their token limit, small local ones with chat habits and leaked template
// tokens. A test picks its modes (one, or several mixed) and scripts the
// damaged answer in the wire format of the provider it talks to.
namespace vellumor::fake_model::damage {

enum class Mode {
  kCutAtLength,        // the first part only, with the provider's length stop
  kDroppedConnection,  // the first part only, then the connection drops (no closing event)
  kPreambleSignOff,    // "好的，下面是…" before, "（本章完）希望你喜欢" after
  kThinkBlock,         // a <think>…</think> block before the answer
  kTemplateTokens,     // <|im_end|>, <|endoftext|>, </s> inside and after the answer
  kSloppyJson,         // trailing commas, single quotes, Chinese quotes around keys, comments
  kWrapperKey,         // a JSON answer wrapped in {"result": …}
  kListForObject,      // a JSON object answered as a one-element list
  kEmpty,              // no text at all
  kEnglish,            // English instead of Chinese
  kFirstByteDelay,     // a long silence before anything arrives
};

// Every mode, in the order above.
const std::vector<Mode>& all_modes();
// "cut_at_length", "dropped_connection", … (the mode's name in snake case).
std::string name(Mode mode);
std::optional<Mode> mode_named(std::string_view name);

// A damaged answer: its text and how the provider ends it.
struct Damaged {
  std::string text;
  bool cut_at_length = false;    // ends with the provider's length stop
  bool drop_connection = false;  // ends without its closing events, the connection dropped
  int first_byte_delay_ms = 0;
};

struct Options {
  int first_byte_delay_ms = 1500;  // of kFirstByteDelay
};

// `clean` damaged by each mode in turn. Modes about JSON leave a text that is
// not JSON as it is.
Damaged apply(const std::vector<Mode>& modes, const std::string& clean,
              const Options& options = {});
inline Damaged apply(Mode mode, const std::string& clean, const Options& options = {}) {
  return apply(std::vector<Mode>{mode}, clean, options);
}

// Cuts a text into up to `count` pieces at character boundaries, as a model streams it.
std::vector<std::string> pieces_of(const std::string& text, std::size_t count);

// The damaged answer in a provider's wire format, streamed or whole.
Reply chat_reply(const Damaged& answer, bool stream);       // Chat Completions
Reply responses_reply(const Damaged& answer, bool stream);  // OpenAI Responses
Reply anthropic_reply(const Damaged& answer, bool stream);  // Anthropic Messages
Reply gemini_reply(const Damaged& answer, bool stream);     // Gemini generateContent / alt=sse

}  // namespace vellumor::fake_model::damage
