#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/ports/llm_service.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/variables/variable_registry.h"

namespace vellumor::application {

// A model behind the real port that answers from a script, noting every
// prompt it was given. Past the script it throws.
class ScriptedAnalysisModel : public domain::LLMService {
 public:
  explicit ScriptedAnalysisModel(std::vector<std::string> answers) : answers_(std::move(answers)) {}

  domain::GenerationResult generate(const domain::Prompt& prompt, const domain::GenerationConfig& config) override {
    prompts.push_back(prompt);
    configs.push_back(config);
    if (prompts.size() > answers_.size()) throw std::logic_error("script exhausted");
    return domain::GenerationResult(answers_[prompts.size() - 1], domain::TokenUsage(1, 1));
  }
  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&, const domain::TextSink&) override {
    throw std::logic_error("not streamed");
  }

  std::vector<domain::Prompt> prompts;
  std::vector<domain::GenerationConfig> configs;

 private:
  std::vector<std::string> answers_;
};

// A real database file with its writer running, the built-in prompt library
// seeded into it, and a book "n1".
class AnalysisTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    add_novel("n1");
    manager_ = std::make_unique<infrastructure::prompts::PromptManager>(
        db_.get(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages");
    registry_ = std::make_unique<infrastructure::prompts::PromptRegistry>(manager_.get(), nullptr, 300);
    variables_ = std::make_unique<infrastructure::prompts::VariableRegistry>(db_.get(), manager_.get());
    gateway_ = std::make_unique<infrastructure::prompts::PromptGateway>(registry_.get(), variables_.get());
  }
  void TearDown() override {
    gateway_.reset();
    variables_.reset();
    registry_.reset();
    manager_.reset();
    QueuedWriteTest::TearDown();
  }

  std::unique_ptr<infrastructure::prompts::PromptManager> manager_;
  std::unique_ptr<infrastructure::prompts::PromptRegistry> registry_;
  std::unique_ptr<infrastructure::prompts::VariableRegistry> variables_;
  std::unique_ptr<infrastructure::prompts::PromptGateway> gateway_;
};

}  // namespace vellumor::application
