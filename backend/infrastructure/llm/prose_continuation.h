#pragma once

#include <string>
#include <string_view>

#include "domain/ports/llm_service.h"

// Prose that a model stopped writing midway (its token limit, or a stream that
// broke off after real text) is asked for again from where it stopped: the
// same instructions, the tail of what was written, and the request to go on
// without repeating it. The parts are joined without the continuation's own
// courtesy line or the text it wrote twice. Only when the continuations run
// out, or one of them fails, is the answer cut off (AnswerCutOffError with
// all the text joined so far). Callers ask for this with
// GenerationConfig::continue_cut_prose; structured answers never do (a JSON
// answer is not continued by guessing).
namespace vellumor::llm {

// Continuations of one answer at most: a model that always stops at its limit
// costs 1 + this many calls per answer, then fails like any other call.
inline constexpr int kMaxProseContinuations = 2;
// How much of the written text (code points) a continuation request shows.
inline constexpr std::size_t kContinuationTailChars = 600;
// Words of every continuation request; a model's answer to it is recognised
// by nothing else.
inline constexpr const char* kContinuationMarker = "【接续写作】";

// The request for the rest of `written`: the original system text, the
// original request, then the tail of `written` and the instruction to go on
// from its last character.
domain::Prompt continuation_prompt(const domain::Prompt& original, std::string_view written);

// Joins a continuation streamed piece by piece to the text before it: holds
// back its opening until it is known whether it is a courtesy line ("好的，
// 接着写：") or a repetition of the text's end, drops those, then passes
// everything on.
class ContinuationJoiner {
 public:
  // `written`: the text the continuation goes on from.
  explicit ContinuationJoiner(std::string_view written);

  // The part of the continuation that is safe to pass on now; may be empty.
  std::string feed(std::string_view piece);
  // What is still held back once the continuation ended.
  std::string finish();

 private:
  std::string release(bool ended);

  std::string tail_;  // the end of the written text the overlap is sought in
  std::string held_;
  bool opening_read_ = false;  // the first line was looked at for a courtesy line
  bool joined_ = false;        // the opening is decided: pass everything on
};

// `once` answers one part (a gated service called with continue_cut_prose
// off). The pieces of every part go to `sink` joined; a sink that returns
// false ends it all quietly.
void stream_continued_prose(domain::LLMService& once, const domain::Prompt& prompt,
                            const domain::GenerationConfig& config, const domain::TextSink& sink);
domain::GenerationResult generate_continued_prose(domain::LLMService& once,
                                                  const domain::Prompt& prompt,
                                                  const domain::GenerationConfig& config);

}  // namespace vellumor::llm
