#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/variables/variable_registry.h"

// A real database file with its writer running and the shipped prompt library
// seeded into it, with the registry, variables and gateway wired over it as the
// backend wires them. Services that render built-in prompts test against this.
class BuiltinPromptTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    namespace prompts = vellumor::infrastructure::prompts;
    manager_ = std::make_unique<prompts::PromptManager>(
        db_.get(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages");
    registry_ = std::make_unique<prompts::PromptRegistry>(manager_.get(), nullptr, 300);
    variables_ = std::make_unique<prompts::VariableRegistry>(db_.get(), manager_.get());
    gateway_ = std::make_unique<prompts::PromptGateway>(registry_.get(), variables_.get());
  }
  void TearDown() override {
    gateway_.reset();
    variables_.reset();
    registry_.reset();
    manager_.reset();
    QueuedWriteTest::TearDown();
  }

  std::unique_ptr<vellumor::infrastructure::prompts::PromptManager> manager_;
  std::unique_ptr<vellumor::infrastructure::prompts::PromptRegistry> registry_;
  std::unique_ptr<vellumor::infrastructure::prompts::VariableRegistry> variables_;
  std::unique_ptr<vellumor::infrastructure::prompts::PromptGateway> gateway_;
};
