#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one cleaning every model answer gets before anything reads it: chat
// template tokens a local model leaks (<|im_end|>, <|endoftext|>, </s>, …)
// and reasoning blocks (<think>…</think>) never reach a stored text. Prose
// answers also lose the chat wrapping around them: a leading courtesy line
// ("好的，下面是第1章正文：") and a trailing sign-off ("（本章完）希望你喜欢").
// Pure functions, linear in the input, safe on any thread.
namespace vellumor::llm_json {

// True for a line that is a model's courtesy reply to the request
// ("好的，下面是第1章正文："), not a line of the text asked for.
bool is_preamble_line(std::string_view line);

// Removes every known chat-template token, wherever it stands.
std::string strip_template_tokens(std::string_view text);

// strip_template_tokens, then every <think>…</think> / <thinking>…</thinking>
// block (and, when an answer holds a closing tag without an opening one, all
// that precedes it: the reasoning of models whose template opens the block),
// then leading blank lines and trailing blanks.
std::string clean_answer(std::string_view raw);

// clean_answer, then a leading courtesy line and trailing sign-off lines.
// Text that is all wrapping stays as it was: nothing is guessed away.
std::string clean_prose_answer(std::string_view raw);

// clean_answer for a streamed answer, piece by piece: what may still become a
// token or a reasoning block is held back until it is known; reasoning is
// never passed on. Concatenated, the outputs of feed() and finish() are the
// answer without tokens, reasoning and leading blanks.
class StreamingAnswerCleaner {
 public:
  // The text of `piece` (with what was held back before) that is safe to
  // pass on now; may be empty.
  std::string feed(std::string_view piece);
  // What is still held back once the answer ended.
  std::string finish();
  // True while the stream stands inside a reasoning block.
  bool in_reasoning() const { return in_think_; }

 private:
  // Passes `out` on once something other than blank lines came.
  std::string leading(std::string out);

  std::string held_;
  std::string lead_;  // blank lines seen before the first text
  bool in_think_ = false;
  bool started_ = false;  // something other than blanks was passed on
};

}  // namespace vellumor::llm_json
