#pragma once

#include <memory>
#include <string>

#include "infrastructure/llm/model_provider.h"

namespace vellumor::llm {

// Builds the mock's answers: neutral structure that fills the output contracts
// the features parse, never reusable story material. Stateless.
class MockResponseFactory {
 public:
  virtual ~MockResponseFactory() = default;

  // The answer to `prompt`, chosen by the intent its lower-cased text shows.
  virtual std::string build(const domain::Prompt& prompt) const;
};

// The provider used when no usable connection profile exists. Answers without
// any network call; the same prompt always gets the same answer; it never
// fails. Thread safe.
class MockProvider final : public ModelProvider {
 public:
  // Uses `factory` when given, else its own.
  explicit MockProvider(std::shared_ptr<const MockResponseFactory> factory = nullptr);

  // Token usage: input = characters of system + user text, output = characters
  // of the answer. The config is ignored.
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override;

  // The answer of `generate` in pieces of 50 characters.
  void stream_generate(const domain::Prompt& prompt, const domain::GenerationConfig& config,
                       const domain::TextSink& sink) override;

  std::string_view provider_label() const override { return "MockProvider"; }

 private:
  // Immutable after construction.
  std::shared_ptr<const MockResponseFactory> factory_;
};

}  // namespace vellumor::llm
