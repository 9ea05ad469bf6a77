/*
 * Answers prompts from a local factory, either whole or in pieces. Streaming builds the complete
 * answer through the plain call first and then cuts it by code points, so a piece never splits a
 * multi-byte character.
 */
#include "infrastructure/llm/providers/mock_provider.h"

#include "common/text/code_points.h"

namespace vellumor::llm {

namespace {
constexpr std::size_t kStreamPieceChars = 50;
}  // namespace

// The fallback keeps factory_ non-null; generate dereferences it without a check.
MockProvider::MockProvider(std::shared_ptr<const MockResponseFactory> factory)
    : factory_(factory ? std::move(factory) : std::make_shared<MockResponseFactory>()) {}

domain::GenerationResult MockProvider::generate(const domain::Prompt& prompt,
                                                const domain::GenerationConfig&) {
  std::string answer = factory_->build(prompt);
  auto input = static_cast<std::int64_t>(text::code_point_length(prompt.system()) +
                                         text::code_point_length(prompt.user()));
  // Counted before the answer is moved into the result on the next line.
  auto output = static_cast<std::int64_t>(text::code_point_length(answer));
  domain::GenerationResult result(std::move(answer), domain::TokenUsage(input, output));
  result.example = true;
  return result;
}

void MockProvider::stream_generate(const domain::Prompt& prompt,
                                   const domain::GenerationConfig& config,
                                   const domain::TextSink& sink) {
  const std::string answer = generate(prompt, config).content;
  std::size_t offset = 0;
  while (offset < answer.size()) {
    std::size_t end = offset;
    for (std::size_t count = 0; count < kStreamPieceChars && end < answer.size(); ++count) {
      text::decode_next(answer, end);
    }
    // A false from the sink ends the stream early. An answer of 120 characters goes out as 50, 50
    // and 20.
    if (!sink(std::string_view(answer).substr(offset, end - offset))) return;
    offset = end;
  }
}

}  // namespace vellumor::llm
