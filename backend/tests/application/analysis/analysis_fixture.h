#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "domain/ports/llm_service.h"
#include "infrastructure/prompts/builtin_prompt_fixture.h"

namespace vellumor::application {

// A model behind the real port that answers from a script, noting every
// prompt it was given. Past the script it throws.
class ScriptedAnalysisModel : public domain::LLMService {
 public:
  explicit ScriptedAnalysisModel(std::vector<std::string> answers) : answers_(std::move(answers)) {}

  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override {
    prompts.push_back(prompt);
    configs.push_back(config);
    if (prompts.size() > answers_.size()) throw std::logic_error("script exhausted");
    return domain::GenerationResult(answers_[prompts.size() - 1], domain::TokenUsage(1, 1));
  }
  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&,
                       const domain::TextSink&) override {
    throw std::logic_error("not streamed");
  }

  std::vector<domain::Prompt> prompts;
  std::vector<domain::GenerationConfig> configs;

 private:
  std::vector<std::string> answers_;
};

// The built-in prompt library over a real database file, and a book "n1".
class AnalysisTest : public BuiltinPromptTest {
 protected:
  void SetUp() override {
    BuiltinPromptTest::SetUp();
    add_novel("n1");
  }
};

}  // namespace vellumor::application
