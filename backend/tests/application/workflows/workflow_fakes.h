/*
 * Stands in for context building and for the language model, so that workflow tests run without
 * either and get the same answers each time. The context builder returns fixed values, with a
 * public flag that makes the plain context fail. The model takes its answers from the front of one
 * queue shared by the whole-answer and the streaming call, so a test must script them in the order
 * the workflow asks. It also records the prompts it receives, for the test to inspect afterwards.
 */
#pragma once

// Fakes of the chapter workflow's two required collaborators: a context
// builder that answers at once and a model that answers from a script.

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/ports/generation_services.h"
#include "common/text/code_points.h"
#include "domain/ports/llm_service.h"

namespace vellumor::application::workflows {

class InstantContextBuilder : public ports::ContextBuilder {
 public:
  std::string build_context(const std::string&, int, const std::string&, int,
                            const std::optional<nlohmann::ordered_json>&) override {
    // The flag affects this call alone; the structured context is still returned while it is set.
    if (fail) throw std::runtime_error("context down");
    return "背景资料";
  }
  ports::StructuredContext build_structured_context(
      const std::string&, int, const std::string&, int,
      const std::optional<nlohmann::ordered_json>&) override {
    return structured;
  }
  std::string build_voice_anchor_system_section(const std::string&) override { return ""; }
  std::vector<chapter_craft::Beat> magnify_outline_to_beats(const ports::MagnifyRequest&) override {
    return {};
  }
  std::string build_beat_prompt(const chapter_craft::Beat&, int, int,
                                const chapter_craft::BeatBridge*) override {
    return "";
  }
  int estimate_tokens(std::string_view) const override { return 0; }

  ports::StructuredContext structured{"核心设定", "", "", 10, 0, 0, 120};
  bool fail = false;
};

// Answers in order; streams each answer in pieces of three code points.
class ScriptedModel : public domain::LLMService {
 public:
  explicit ScriptedModel(std::deque<std::string> answers) : answers_(std::move(answers)) {}
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig&) override {
    // Recorded before the answer is taken, so a call that fails on an empty script still leaves
    // its prompt behind.
    prompts.push_back(prompt);
    return domain::GenerationResult(next(), domain::TokenUsage(0, 0));
  }
  void stream_generate(const domain::Prompt& prompt, const domain::GenerationConfig&,
                       const domain::TextSink& sink) override {
    prompts.push_back(prompt);
    // Taken before the first piece is sent: an exhausted script throws with nothing streamed, and
    // an answer the sink cuts short is used up all the same.
    const std::string answer = next();
    // Seven code points go out as 0-3, 3-6 and 6-9, so a multi-byte character is not split. An
    // empty answer makes no sink call.
    for (std::size_t at = 0; at < text::code_point_length(answer); at += 3) {
      if (!sink(text::slice(answer, static_cast<std::ptrdiff_t>(at),
                            static_cast<std::ptrdiff_t>(at + 3))))
        return;
    }
  }
  std::vector<domain::Prompt> prompts;

 private:
  std::string next() {
    if (answers_.empty()) throw std::runtime_error("model down");
    std::string answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  std::deque<std::string> answers_;
};

}  // namespace vellumor::application::workflows
